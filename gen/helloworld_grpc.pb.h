// The service helloworld.Greeter as the RPC layer sees it: the service
// interface, the default implementation every implementation is built on,
// the service descriptor, the unary handler and the registration.
#pragma once

#include <memory>
#include <utility>

#include "gen/helloworld.pb.h"
#include "lib/rpc/context.h"
#include "lib/rpc/error.h"
#include "lib/rpc/handler.h"
#include "lib/rpc/server.h"

namespace helloworld {

class UnimplementedGreeterServer;

// The service interface. Implementations must accept concurrent SayHello
// calls. A type becomes a GreeterServer only by deriving from
// UnimplementedGreeterServer: the marker operation below can be defined
// only there, since nothing else can name its parameter type.
class GreeterServer : public virtual rpc::ServiceInterface {
 public:
  // Answers one call: the reply (absent: an empty reply message is sent) and
  // the error (absent on success; otherwise the call's status comes from it
  // and the reply is dropped). `in` is present and belongs to the call.
  virtual std::pair<std::unique_ptr<HelloReply>, rpc::Error> SayHello(rpc::Context& ctx, HelloRequest* in) = 0;

 private:
  friend class UnimplementedGreeterServer;
  class EmbedToken {
    friend class UnimplementedGreeterServer;
    EmbedToken() = default;
  };
  // Never called; marks implementations built on UnimplementedGreeterServer.
  virtual void mustEmbedUnimplementedGreeterServer(EmbedToken) = 0;
};

// The default implementation: an empty record. Every SayHello that an
// implementation does not define answers Unimplemented
// "method SayHello not implemented".
class UnimplementedGreeterServer : public GreeterServer {
 public:
  std::pair<std::unique_ptr<HelloReply>, rpc::Error> SayHello(rpc::Context& ctx, HelloRequest* in) override;

 private:
  friend void RegisterGreeterServer(rpc::ServiceRegistrar& s, GreeterServer* srv);
  void mustEmbedUnimplementedGreeterServer(EmbedToken) final {}
  // Run by every registration, and empty: there is nothing to test at run
  // time, since the marker above already makes every GreeterServer an
  // UnimplementedGreeterServer when the program is compiled.
  void testEmbeddedByValue() {}
};

// The handler of "/helloworld.Greeter/SayHello": decodes a new HelloRequest
// with `dec` (a decode error is returned unchanged and nothing else runs),
// then calls SayHello of `srv` directly, or through `interceptor` when one
// is given. `srv` must hold a GreeterServer.
rpc::UnaryResult _Greeter_SayHello_Handler(const rpc::Value& srv, rpc::Context& ctx, rpc::DecodeFunc dec,
                                           const rpc::UnaryServerInterceptor* interceptor);

// The service descriptor: "helloworld.Greeter", handler type GreeterServer,
// one unary method "SayHello", no streams, metadata "helloworld.proto".
extern const rpc::ServiceDesc Greeter_ServiceDesc;

// Runs the embedding test on a present `srv`, then registers it with `s`
// under Greeter_ServiceDesc. Must be called before `s` starts serving; every
// failure ends the process (see rpc::Server::RegisterService).
void RegisterGreeterServer(rpc::ServiceRegistrar& s, GreeterServer* srv);

}  // namespace helloworld
