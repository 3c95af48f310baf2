// The program's implementation of helloworld.Greeter.
#pragma once

#include <memory>
#include <utility>

#include "gen/helloworld_grpc.pb.h"

// An empty record: any number of calls may run SayHello on one instance at
// once. Register it by reference (RegisterGreeterServer(s, &instance)); it
// must outlive the server it is registered with.
class server final : public helloworld::UnimplementedGreeterServer {
 public:
  // Replies "Hello " followed by in->Name, byte for byte; never fails and
  // ignores `ctx`. `in` must be present.
  std::pair<std::unique_ptr<helloworld::HelloReply>, rpc::Error> SayHello(rpc::Context& ctx,
                                                                          helloworld::HelloRequest* in) override;
};
