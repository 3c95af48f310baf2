/*
 * Drives the Greeter service end to end through an rpc::Server and CallUnary, and also calls
 * _Greeter_SayHello_Handler directly with interceptors. Recorder stands in for an implementation:
 * it logs each request's name and raw unknown fields and returns a reply and an error that the
 * test chooses. That lets a test see whether SayHello ran, with what input, and how its answer
 * became a status. Each test builds a fresh server and registers once, since a second registration
 * on one server ends the process.
 */
#include "gen/helloworld_grpc.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/net/net.h"
#include "lib/rpc/codec.h"
#include "lib/rpc/test_call.h"

namespace helloworld {
namespace {

using rpc::Code;
using rpc::testing::CallUnary;

// Routing is by this exact string; MethodsAreMatchedExactly shows that any change in case, or an
// added suffix, falls through to the unknown-method answer.
constexpr std::string_view kPath = "/helloworld.Greeter/SayHello";

// Records what SayHello saw and answers with whatever the test sets.
class Recorder final : public UnimplementedGreeterServer {
 public:
  // Runs once for each call that gets past decoding, so the sizes of the vectors count SayHello
  // runs. The reply stays absent when reply_text is empty, and err is returned beside it
  // unchanged.
  std::pair<std::unique_ptr<HelloReply>, rpc::Error> SayHello(rpc::Context&, HelloRequest* in) override {
    names.push_back(in->Name);
    unknown.push_back(in->unknownFields);
    std::unique_ptr<HelloReply> reply;
    if (reply_text) {
      reply = std::make_unique<HelloReply>();
      reply->Message = *reply_text;
    }
    return {std::move(reply), err};
  }

  // Defaults to "ok", whose encoded reply \x0a\x02ok is the field-1 tag, the length 2 and the two
  // bytes. Reset it to return no reply object at all.
  std::optional<std::string> reply_text = "ok";
  // Default-constructed, which means no error.
  rpc::Error err;
  std::vector<std::string> names;
  // Holds, for each call, the undecoded bytes the codec kept in wire form.
  std::vector<std::string> unknown;
};

// Defines no SayHello of its own.
class Bare final : public UnimplementedGreeterServer {};

// Only types built on the default implementation can be made: one that
// derives from the interface alone cannot define the marker and stays
// abstract.
class Direct : public GreeterServer {
 public:
  std::pair<std::unique_ptr<HelloReply>, rpc::Error> SayHello(rpc::Context&, HelloRequest*) override {
    return {nullptr, rpc::Error()};
  }
};
// Direct cannot become concrete: the marker takes an EmbedToken, and only
// UnimplementedGreeterServer can name that type.
static_assert(std::is_abstract_v<Direct>);
static_assert(!std::is_abstract_v<Bare>);
static_assert(!std::is_abstract_v<UnimplementedGreeterServer>);

// Decode errors get this prefix and Code::Internal. InterceptorTest's own dec builds the same
// text, so both paths are checked against one string.
const std::string kInvalidUtf8 = "grpc: error unmarshalling request: string field contains invalid UTF-8";
const std::string kInvalidWire = "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data";

TEST(GreeterHandlerTest, RequestDecodingAsSayHelloSeesIt) {
  struct Case {
    const char* name;
    std::string request;
    std::string want_message;  // "" when SayHello runs
    std::string want_name;
    std::string want_unknown;
  };
  // want_message chooses the path: if it is non-empty, decoding fails and SayHello must not run;
  // if it is empty, SayHello ran once. In "field 2 beside the name", \x10\x05 is field 2 as the
  // varint 5. The request type has no field 2, so those bytes land in unknownFields unchanged.
  const Case cases[] = {
      {"empty message", "", "", "", ""},
      {"last occurrence wins", "\x0a\x01" "a" "\x0a\x01" "b", "", "b", ""},
      {"field 1 as varint is unknown", "\x08\x01", "", "", "\x08\x01"},
      {"field 2 beside the name", "\x0a\x01x\x10\x05", "", "x", "\x10\x05"},
      {"invalid UTF-8", "\x0a\x01\xff", kInvalidUtf8, "", ""},
      {"tag without length", "\x0a", kInvalidWire, "", ""},
      {"field number 0", std::string("\x00\x01", 2), kInvalidWire, "", ""},
      {"truncated value", "\x0a\x05" "ab", kInvalidWire, "", ""},
  };
  for (const Case& c : cases) {
    // Each case gets a new implementation and server: registering twice on one server is fatal,
    // and the vectors must start empty.
    Recorder impl;
    rpc::Server server;
    RegisterGreeterServer(server, &impl);
    const rpc::testing::CallResult got = CallUnary(server, kPath, c.request);
    if (!c.want_message.empty()) {
      EXPECT_EQ(got.status.code, Code::Internal) << c.name;
      EXPECT_EQ(got.status.message, c.want_message) << c.name;
      // A decode error stops the call before the implementation, so nothing is recorded.
      EXPECT_TRUE(impl.names.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.status.code, Code::OK) << c.name;
    // Every successful case gets the same reply, because Recorder's default reply_text is "ok".
    EXPECT_EQ(got.reply, "\x0a\x02ok") << c.name;
    ASSERT_EQ(impl.names.size(), 1u) << c.name;
    EXPECT_EQ(impl.names[0], c.want_name) << c.name;
    EXPECT_EQ(impl.unknown[0], c.want_unknown) << c.name;
  }
}

TEST(GreeterHandlerTest, ReplyAndErrorOfSayHello) {
  Recorder impl;
  rpc::Server server;
  RegisterGreeterServer(server, &impl);

  // An absent reply with no error is encoded as an empty message, which is zero bytes on the wire.
  impl.reply_text.reset();  // no reply, no error: one empty reply message
  rpc::testing::CallResult got = CallUnary(server, kPath, "");
  EXPECT_EQ(got.status.code, Code::OK);
  EXPECT_EQ(got.reply, "");

  // When SayHello returns both a reply and an error, the error decides the status and the reply is
  // never encoded.
  impl.reply_text = "dropped";  // a reply with an error: the error alone
  impl.err = rpc::Errorf(Code::InvalidArgument, "no %s", "thanks");
  got = CallUnary(server, kPath, "");
  EXPECT_EQ(got.status.code, Code::InvalidArgument);
  EXPECT_EQ(got.status.message, "no thanks");

  impl.err = rpc::Error();
  // Encoding the reply happens after SayHello has returned success. Its failure becomes an
  // Internal status with a marshaling prefix.
  impl.reply_text = "\xc3";  // a reply text that is not UTF-8 cannot be encoded
  got = CallUnary(server, kPath, "");
  EXPECT_EQ(got.status.code, Code::Internal);
  EXPECT_EQ(got.status.message, "grpc: error while marshaling: string field contains invalid UTF-8");
}

TEST(GreeterHandlerTest, ImplementationWithoutSayHelloIsUnimplemented) {
  Bare impl;
  rpc::Server server;
  RegisterGreeterServer(server, &impl);
  // Both an empty request and a well-formed one get the fixed answer from
  // UnimplementedGreeterServer::SayHello.
  for (const std::string request : {"", "\x0a\x01" "a"}) {
    const auto got = CallUnary(server, kPath, request);
    EXPECT_EQ(got.status.code, Code::Unimplemented);
    EXPECT_EQ(got.status.message, "method SayHello not implemented");
  }
  // Decoding still comes first.
  const auto bad = CallUnary(server, kPath, "\x0a\x01\xff");
  // The decode error wins over Unimplemented, because the handler decodes before it calls
  // anything.
  EXPECT_EQ(bad.status.code, Code::Internal);
  EXPECT_EQ(bad.status.message, kInvalidUtf8);

  // The default answer does not look at its arguments.
  rpc::Context canceled;
  canceled.Cancel();
  // A canceled context and a null request still yield the fixed Unimplemented error, so the
  // default answer can be called directly.
  const auto [reply, err] = impl.SayHello(canceled, nullptr);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(rpc::ToStatus(err), (rpc::Status{Code::Unimplemented, "method SayHello not implemented"}));
}

TEST(GreeterHandlerTest, MethodsAreMatchedExactly) {
  Recorder impl;
  rpc::Server server;
  RegisterGreeterServer(server, &impl);
  // Lookup is exact and case-sensitive. Lower case, upper case, a suffix and an empty name all get
  // the server's unknown-method status, and Recorder never runs.
  for (const std::string_view method : {"sayhello", "SayHello2", "", "SAYHELLO"}) {
    const auto got = CallUnary(server, "/helloworld.Greeter/" + std::string(method), "");
    EXPECT_EQ(got.status.code, Code::Unimplemented);
    EXPECT_EQ(got.status.message, "unknown method " + std::string(method) + " for service helloworld.Greeter");
  }
  EXPECT_TRUE(impl.names.empty());
}

// Calls the handler as the server would, with an interceptor in place.
class InterceptorTest : public ::testing::Test {
 protected:
  // Does the server's dispatch by hand. dec decodes the captured bytes with the proto codec into
  // whatever Value the handler passes, and wraps failures the way the server does. The interceptor
  // passed in is always non-null, so the interceptor branch of the handler is the one exercised.
  rpc::UnaryResult Run(std::string_view request, const rpc::UnaryServerInterceptor& interceptor) {
    const rpc::Codec* codec = rpc::GetCodec("proto");
    // Captures request by reference, so it may only be called while Run is active; the handler
    // calls it before returning.
    auto dec = [&](const rpc::Value& message) -> rpc::Error {
      const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
      if (rpc::Error err = codec->Unmarshal({bytes, request.size()}, message)) {
        return rpc::Errorf(Code::Internal, "grpc: error unmarshalling request: %v", err);
      }
      return rpc::Error();
    };
    rpc::Context ctx;
    return _Greeter_SayHello_Handler(registered_, ctx, dec, &interceptor);
  }

  Recorder impl_;
  // Held as a GreeterServer pointer, which is the form the handler's As<GreeterServer> looks up.
  rpc::Value registered_ = rpc::Value::Ref<GreeterServer>(&impl_);
  int interceptor_calls_ = 0;
};

TEST_F(InterceptorTest, SeesTheDecodedRequestAndCallInformation) {
  const auto result = Run("\x0a\x03" "Bob", [&](rpc::Context& ctx, const rpc::Value& req,
                                                const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) {
    ++interceptor_calls_;
    // The interceptor sees the request already decoded, as a Value referring to the handler's
    // HelloRequest.
    EXPECT_EQ((*req.As<HelloRequest>())->Name, "Bob");
    EXPECT_EQ(info.full_method, "/helloworld.Greeter/SayHello");
    EXPECT_EQ(info.server.As<GreeterServer>(), &impl_);
    // Only forwarding through handler makes SayHello run, and the call's result is whatever this
    // returns.
    return handler(ctx, req);
  });
  EXPECT_EQ(interceptor_calls_, 1);
  EXPECT_EQ(impl_.names, std::vector<std::string>{"Bob"});
  EXPECT_FALSE(result.err);
  EXPECT_EQ((*result.reply.As<HelloReply>())->Message, "ok");
}

TEST_F(InterceptorTest, DecidesHowOftenSayHelloRuns) {
  // Twice: two calls, and the interceptor's own choice of result.
  auto twice = Run("", [&](rpc::Context& ctx, const rpc::Value& req, const rpc::UnaryServerInfo&,
                          const rpc::UnaryHandler& handler) {
    ++interceptor_calls_;
    // The first result is discarded. The same decoded request reaches SayHello twice, so names
    // grows by two.
    rpc::UnaryResult first = handler(ctx, req);
    return handler(ctx, req);
  });
  EXPECT_EQ(impl_.names.size(), 2u);
  EXPECT_FALSE(twice.err);

  // Never: no call, and its results are the call's.
  const rpc::Error own = rpc::NewError("stopped here");
  auto never = Run("", [&](rpc::Context&, const rpc::Value&, const rpc::UnaryServerInfo&, const rpc::UnaryHandler&) {
    ++interceptor_calls_;
    // Returning without calling handler means SayHello never runs, and this error becomes the
    // call's error.
    return rpc::UnaryResult{rpc::Value(), own};
  });
  EXPECT_EQ(impl_.names.size(), 2u);
  EXPECT_EQ(never.err, own);

  // A request that does not decode never reaches the interceptor.
  auto bad = Run("\x0a\x01\xff", [&](rpc::Context& ctx, const rpc::Value& req, const rpc::UnaryServerInfo&,
                                     const rpc::UnaryHandler& handler) {
    ++interceptor_calls_;
    return handler(ctx, req);
  });
  // The count is still 2, from the two earlier interceptors: the decode failure returned before
  // the third interceptor was called.
  EXPECT_EQ(interceptor_calls_, 2);
  EXPECT_EQ(rpc::ToStatus(bad.err), (rpc::Status{Code::Internal, kInvalidUtf8}));
}

// A registrar that only records what it was given.
class RecordingRegistrar final : public rpc::ServiceRegistrar {
 public:
  // Keeps every call in order with no duplicate check, so the same implementation, or null, can be
  // registered again.
  void RegisterService(const rpc::ServiceDesc* desc, rpc::Value impl) override {
    descs.push_back(desc);
    impls.push_back(std::move(impl));
  }
  std::vector<const rpc::ServiceDesc*> descs;
  std::vector<rpc::Value> impls;
};

TEST(RegisterGreeterServerTest, HandsTheDescriptorAndImplementationOver) {
  Bare impl;
  RecordingRegistrar registrar;
  RegisterGreeterServer(registrar, &impl);
  // A null implementation is passed on as an empty Value rather than rejected.
  RegisterGreeterServer(registrar, nullptr);
  ASSERT_EQ(registrar.descs.size(), 2u);
  EXPECT_EQ(registrar.descs[0], &Greeter_ServiceDesc);
  EXPECT_EQ(registrar.impls[0].As<GreeterServer>(), &impl);
  // Registration passes a GreeterServer pointer, yet the Value reports the dynamic type Bare.
  EXPECT_EQ(registrar.impls[0].TypeName(), "helloworld::(anonymous namespace)::Bare*");
  EXPECT_TRUE(registrar.impls[1].empty());  // absent is passed as absent

  const rpc::ServiceDesc& d = Greeter_ServiceDesc;
  EXPECT_EQ(d.service_name, "helloworld.Greeter");
  // handler_type is compared by typeid and names the interface, not the registered
  // implementation's type.
  EXPECT_EQ(*d.handler_type->type, typeid(GreeterServer));
  ASSERT_EQ(d.methods.size(), 1u);
  EXPECT_EQ(d.methods[0].method_name, "SayHello");
  EXPECT_EQ(d.methods[0].handler, &_Greeter_SayHello_Handler);
  EXPECT_TRUE(d.streams.empty());
  EXPECT_EQ(d.metadata, "helloworld.proto");
}

TEST(RegisterGreeterServerTest, SecondRegistrationOrAfterServeIsFatal) {
  // The threadsafe style re-runs the test binary for each death test, so the fatal exit ends only
  // the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static Bare impl;
  EXPECT_EXIT(
      {
        rpc::Server server;
        RegisterGreeterServer(server, &impl);
        RegisterGreeterServer(server, &impl);
      },
      ::testing::ExitedWithCode(1),
      ::testing::ContainsRegex("^[0-9/]{10} [0-9:]{8} FATAL: \\[core\\] grpc: Server\\.RegisterService found "
                               "duplicate service registration for \"helloworld\\.Greeter\"\n$"));
  // Serve on a closed listener returns, and its result is ignored. Having served at all is enough
  // to make the later registration fatal. The regex requires exactly one logged line: a date and a
  // time stamp, then the FATAL text.
  EXPECT_EXIT(
      {
        rpc::Server server;
        net::Listener closed;
        (void)server.Serve(closed);
        RegisterGreeterServer(server, &impl);
      },
      ::testing::ExitedWithCode(1),
      ::testing::ContainsRegex("^[0-9/]{10} [0-9:]{8} FATAL: \\[core\\] grpc: Server\\.RegisterService after "
                               "Server\\.Serve for \"helloworld\\.Greeter\"\n$"));
}

}  // namespace
}  // namespace helloworld
