#include "gen/helloworld_grpc.pb.h"

namespace helloworld {
namespace {

constexpr std::string_view kSayHelloFullMethod = "/helloworld.Greeter/SayHello";

constexpr rpc::MethodDesc kGreeterMethods[] = {
    {"SayHello", &_Greeter_SayHello_Handler},
};

// Callers never pass these; answering with an error keeps a faulty caller
// from dereferencing nothing.
rpc::UnaryResult NotAGreeter() {
  return {rpc::Value(), rpc::Errorf(rpc::Code::Internal, "implementation is not a GreeterServer")};
}
rpc::UnaryResult NotARequest() {
  return {rpc::Value(), rpc::Errorf(rpc::Code::Internal, "request is not a present HelloRequest")};
}

rpc::UnaryResult CallSayHello(GreeterServer* srv, rpc::Context& ctx, HelloRequest* in) {
  auto [reply, err] = srv->SayHello(ctx, in);
  return {rpc::Value::Own(std::move(reply)), std::move(err)};
}

}  // namespace

constinit const rpc::ServiceDesc Greeter_ServiceDesc = {
    "helloworld.Greeter", &rpc::kHandlerTypeOf<GreeterServer>, kGreeterMethods, {}, "helloworld.proto",
};

std::pair<std::unique_ptr<HelloReply>, rpc::Error> UnimplementedGreeterServer::SayHello(rpc::Context&,
                                                                                         HelloRequest*) {
  return {nullptr, rpc::Errorf(rpc::Code::Unimplemented, "method SayHello not implemented")};
}

rpc::UnaryResult _Greeter_SayHello_Handler(const rpc::Value& srv, rpc::Context& ctx, rpc::DecodeFunc dec,
                                           const rpc::UnaryServerInterceptor* interceptor) {
  // The request lives for this call only; nothing keeps it afterwards.
  HelloRequest in{};
  if (rpc::Error err = dec(rpc::Value::Ref(&in))) return {rpc::Value(), std::move(err)};
  if (interceptor == nullptr) {
    const auto impl = srv.As<GreeterServer>();
    if (!impl || *impl == nullptr) return NotAGreeter();
    return CallSayHello(*impl, ctx, &in);
  }
  const rpc::UnaryServerInfo info{srv.Borrow(), kSayHelloFullMethod};
  // Valid while this call runs: `srv` is the implementation as registered.
  const rpc::UnaryHandler handler = [impl = &srv](rpc::Context& ctx, const rpc::Value& req) -> rpc::UnaryResult {
    const auto greeter = impl->As<GreeterServer>();
    const auto request = req.As<HelloRequest>();
    if (!greeter || *greeter == nullptr) return NotAGreeter();
    if (!request || *request == nullptr) return NotARequest();
    return CallSayHello(*greeter, ctx, *request);
  };
  return (*interceptor)(ctx, rpc::Value::Ref(&in), info, handler);
}

void RegisterGreeterServer(rpc::ServiceRegistrar& s, GreeterServer* srv) {
  if (srv == nullptr) {
    s.RegisterService(&Greeter_ServiceDesc, rpc::Value());
    return;
  }
  // Every GreeterServer derives from the default implementation, so the
  // test always finds it; it runs on every registration.
  if (auto* base = dynamic_cast<UnimplementedGreeterServer*>(srv)) base->testEmbeddedByValue();
  s.RegisterService(&Greeter_ServiceDesc, rpc::Value::Ref(srv));
}

}  // namespace helloworld
