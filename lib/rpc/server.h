// Service descriptors, the service registry and the RPC server.
//
// A generated binding describes each service with a ServiceDesc that lives
// for the whole process; an implementation is registered against it before
// serving starts. The server then answers every call the transport hands it
// (http2::CallHandler): Route() finds the method by path, Invoke() runs its
// handler and encodes the reply or turns the error into a status.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "lib/http2/call_handler.h"
#include "lib/rpc/error.h"
#include "lib/rpc/handler.h"
#include "lib/rpc/value.h"

namespace net {
struct Listener;
}

namespace rpc {

// The interface that implementations of a service must satisfy, as a type.
struct HandlerType {
  const std::type_info* type;
  bool (*satisfied_by)(const Value& implementation);
};

template <typename Interface>
inline constexpr HandlerType kHandlerTypeOf = {
    &typeid(Interface),
    [](const Value& implementation) { return implementation.As<Interface>().has_value(); },
};

// One unary method: its bare name ("SayHello") and handler.
struct MethodDesc {
  std::string_view method_name;
  MethodHandler handler;
};

// One streaming method, listed by a binding so that its service descriptor
// describes the whole service. This server serves no streaming method and
// dispatch never reads these entries: only unary methods are filed, so a call
// to a streaming method is answered like a call to a method that does not
// exist.
struct StreamDesc {
  std::string_view stream_name;
  bool server_streams = false;
  bool client_streams = false;
};

// A service as a binding describes it. Must outlive every server it is
// registered on: the server refers to its method entries.
struct ServiceDesc {
  std::string_view service_name;  // "package.Service"
  const HandlerType* handler_type;
  std::span<const MethodDesc> methods;
  std::span<const StreamDesc> streams;
  std::string_view metadata;  // the schema's file name
};

// Something services can be registered with.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Registers `implementation` (which the registrar keeps; it must outlive
  // the registrar unless owned) under `desc`.
  virtual void RegisterService(const ServiceDesc* desc, Value implementation) = 0;
};

class Server final : public ServiceRegistrar, public http2::CallHandler {
 public:
  Server() = default;  // every setting at its default
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Files the service. Ends the process (FATAL line of the "core" component,
  // exit status 1), checking in this order, when:
  //   1. a present implementation does not satisfy desc->handler_type:
  //      "grpc: Server.RegisterService found the handler of type %v that does not satisfy %v"
  //   2. Serve() has been entered on this server, even if it has returned:
  //      "grpc: Server.RegisterService after Server.Serve for %q"
  //   3. a service of the same name is registered:
  //      "grpc: Server.RegisterService found duplicate service registration for %q"
  void RegisterService(const ServiceDesc* desc, Value implementation) override;

  // Marks serving as started, then accepts connections on `listener` until
  // accepting fails for good, and returns that failure.
  Error Serve(net::Listener& listener);

  // Dispatch by path: one leading "/" is stripped and the rest split at its
  // last "/" into service and method, both compared byte for byte. Rejects
  // with Unimplemented:
  //   no "/" left           "malformed method name: %q" (the path as received)
  //   service not found     "unknown service %v"
  //   method not found      "unknown method %v for service %v"
  // Each of these pieces comes from the peer and is shown cut to
  // http2::EchoedPeerText, so that no path makes the answer large.
  bool Route(const http2::CallInfo& call, http2::MethodRef& method, http2::Status& reject) override;

  // Runs the routed method's handler with a context carrying the call's
  // deadline and a decode function over `request`, no interceptor. A
  // content subtype other than "" and "proto" logs a WARNING and uses
  // "proto" anyway. Decode failures are Internal
  // "grpc: error unmarshalling request: %v", encode failures Internal
  // "grpc: error while marshaling: %v"; other errors become statuses as
  // ToStatus() says.
  http2::Status Invoke(const http2::MethodRef& method, const http2::CallInfo& call,
                       std::span<const uint8_t> request, std::string& reply) override;

  // Logs "Server.Serve failed to complete the HTTP/2 handshake with %s: %s"
  // through the "core" component at INFO severity.
  void OnHandshakeFailed(std::string_view peer, std::string_view why) override;

 private:
  struct Service {
    Value implementation;
    std::unordered_map<std::string_view, const MethodDesc*> methods;
  };

  std::mutex mu_;
  bool serve_started_ = false;  // guarded by mu_
  // Written only by RegisterService before serving starts; read by calls
  // without a lock.
  std::unordered_map<std::string_view, std::unique_ptr<Service>> services_;
};

// A server with default settings.
std::unique_ptr<Server> NewServer();

}  // namespace rpc
