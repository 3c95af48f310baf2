/*
 * Keeps the server's registry of services and dispatches the calls the transport hands over.
 * RegisterService files each service's unary methods by name under mu_, and refuses once Serve has
 * marked serving started. Route looks up the path's service and method and returns them as untyped
 * pointers in the MethodRef. Invoke casts them back, runs the handler with a codec chosen on first
 * use, and encodes the reply.
 */
#include "lib/rpc/server.h"

#include "lib/log/component.h"
#include "lib/rpc/settings.h"
#include "lib/rpc/codec.h"
#include "lib/rpc/format.h"

namespace rpc {
namespace {


http2::Status Reject(Code code, std::string message) {
  return http2::Status{code, std::move(message)};
}

// The codec for the call's content subtype. Only "proto" exists; any other
// subtype is still served with it, with a warning on every call.
const Codec* ChooseCodec(std::string_view content_subtype) {
  // An absent subtype (plain "application/grpc") picks proto without a warning.
  if (content_subtype.empty()) return GetCodec(kProtoCodecName);
  if (const Codec* codec = GetCodec(content_subtype)) return codec;
  if (CoreLog().Enabled(logging::Severity::kWarning)) {
    CoreLog().Warning(Format("Unsupported codec %q. Defaulting to %q for now. This will start to fail in future releases.",
                            {content_subtype, kProtoCodecName}));
  }
  return GetCodec(kProtoCodecName);
}

}  // namespace

void Server::RegisterService(const ServiceDesc* desc, Value implementation) {
  // A null implementation skips the interface check, and the check runs before the lock, so a
  // mismatch ends the process first even after serving started.
  if (implementation.get() != nullptr && !desc->handler_type->satisfied_by(implementation)) {
    CoreLog().Fatal(Format("grpc: Server.RegisterService found the handler of type %v that does not satisfy %v",
                          {implementation.TypeName(), Demangle(*desc->handler_type->type)}));
  }
  std::lock_guard lock(mu_);
  if (serve_started_) {
    CoreLog().Fatal(Format("grpc: Server.RegisterService after Server.Serve for %q", {desc->service_name}));
  }
  if (services_.contains(desc->service_name)) {
    CoreLog().Fatal(
        Format("grpc: Server.RegisterService found duplicate service registration for %q", {desc->service_name}));
  }
  auto service = std::make_unique<Service>();
  service->implementation = std::move(implementation);
  // Keys view desc's method names and values point into desc->methods, which is why desc must
  // outlive the server; desc->streams is never filed.
  for (const MethodDesc& m : desc->methods) service->methods.emplace(m.method_name, &m);
  services_.emplace(desc->service_name, std::move(service));
}

bool Server::Route(const http2::CallInfo& call, http2::MethodRef& method, http2::Status& reject) {
  std::string_view path = call.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Splitting at the last slash: "/helloworld.Greeter/SayHello" gives service "helloworld.Greeter"
  // and method "SayHello", while "/a/b/c" gives service "a/b" and method "c".
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    reject = Reject(Code::Unimplemented, Format("malformed method name: %q", {http2::EchoedPeerText(call.path)}));
    return false;
  }
  const std::string_view service_name = path.substr(0, slash);
  const std::string_view method_name = path.substr(slash + 1);
  // Read without mu_, since RegisterService refuses any filing once serve_started_ is set.
  const auto service = services_.find(service_name);
  if (service == services_.end()) {
    reject = Reject(Code::Unimplemented, Format("unknown service %v", {http2::EchoedPeerText(service_name)}));
    return false;
  }
  const auto unary = service->second->methods.find(method_name);
  // Only unary methods are filed, so a streaming method is not found here
  // and is answered like a method that does not exist.
  if (unary == service->second->methods.end()) {
    reject = Reject(Code::Unimplemented,
                    Format("unknown method %v for service %v",
                           {http2::EchoedPeerText(method_name), http2::EchoedPeerText(service_name)}));
    return false;
  }
  method.method = unary->second;
  // Invoke casts these back to MethodDesc and Service, so the two must stay those types.
  method.service = service->second.get();
  return true;
}

// Failed handshakes are the server's business: logged by severity alone,
// whatever the transport's verbosity.
void Server::OnHandshakeFailed(std::string_view peer, std::string_view why) {
  if (!CoreLog().Enabled(logging::Severity::kInfo)) return;
  std::string line = "Server.Serve failed to complete the HTTP/2 handshake with ";
  line += peer;
  line += ": ";
  line += why;
  CoreLog().Info(line);
}

http2::Status Server::Invoke(const http2::MethodRef& method, const http2::CallInfo& call,
                             std::span<const uint8_t> request, std::string& reply) {
  const auto* desc = static_cast<const MethodDesc*>(method.method);
  const auto* service = static_cast<const Service*>(method.service);
  const Codec* codec = nullptr;  // chosen once per call, by whichever step needs it first
  // The handler calls decode when it wants the request, so the codec and any unsupported-subtype
  // warning come at most once per call.
  auto decode = [&](const Value& message) -> Error {
    if (codec == nullptr) codec = ChooseCodec(call.content_subtype);
    if (Error err = codec->Unmarshal(request, message)) {
      return Errorf(Code::Internal, "grpc: error unmarshalling request: %v", err);
    }
    return Error();
  };
  Context ctx(call.deadline);
  UnaryResult result = desc->handler(service->implementation, ctx, decode, nullptr);
  if (result.err) return ToStatus(result.err);
  // A handler that never decoded still needs a codec to marshal its reply.
  if (codec == nullptr) codec = ChooseCodec(call.content_subtype);
  if (Error err = codec->Marshal(result.reply, reply)) {
    return Reject(Code::Internal, Format("grpc: error while marshaling: %v", {err}));
  }
  return http2::Status{};
}

std::unique_ptr<Server> NewServer() {
  if (CoreLog().Enabled(logging::Severity::kInfo)) CoreLog().Info("Server created");
  return std::make_unique<Server>();
}

}  // namespace rpc
