// Decodes arbitrary bytes as a HelloRequest. Whatever decodes must encode
// again, with Size agreeing, and decode back to the same record; the text
// form must never fail.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "gen/helloworld.pb.h"
#include "lib/protobuf/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  helloworld::HelloRequest req{};
  auto err = protobuf::Unmarshal({data, size}, ProtoReflect(&req));
  (void)String(&req);
  if (err) return 0;

  std::string out;
  if (protobuf::Marshal(ProtoReflect(&req), out)) std::abort();
  if (protobuf::Size(ProtoReflect(&req)) != out.size()) std::abort();
  helloworld::HelloRequest again{};
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  if (protobuf::Unmarshal(bytes, ProtoReflect(&again))) std::abort();
  if (again.Name != req.Name || again.unknownFields != req.unknownFields) std::abort();
  return 0;
}
