/*
 * Tests the RPC server's call path without a network: routing a method path to a registered
 * handler, turning handler errors into statuses, choosing a codec by content subtype, and the
 * fatal checks in service registration. The fixture registers kEchoDesc with an EchoImpl by
 * reference. It drives each call through testing::CallUnary, which calls Route and then Invoke as
 * the transport would. Each Echo handler gets the registered implementation back as a Value and
 * takes it as Echo, so a test sets impl_.err before a call to choose what Fail returns. Tests that
 * read log output or expect the process to end run in death-test children.
 */
#include "lib/rpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/net/net.h"
#include "lib/rpc/test_call.h"

namespace rpc {
namespace {

using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;

// A small service whose handlers let each test choose the outcome.
class Echo : public virtual ServiceInterface {
 public:
  Error err;  // what "Fail" returns
};
class EchoImpl final : public Echo {};
class Unrelated final : public ServiceInterface {};

UnaryResult Fail(const Value& server, Context&, DecodeFunc, const UnaryServerInterceptor*) {
  return {Value(), (*server.As<Echo>())->err};
}
// Decodes into something that is no message: the codec is chosen, then fails.
UnaryResult DecodeNothing(const Value&, Context&, DecodeFunc dec, const UnaryServerInterceptor*) {
  return {Value(), dec(Value())};
}
// Replies with nothing encodable unless the context has ended.
UnaryResult ContextErr(const Value&, Context& ctx, DecodeFunc, const UnaryServerInterceptor*) {
  return {Value(), ctx.Err()};
}

// The table the server searches with the method part of a path; names are compared exactly, so
// "fail" is unknown.
constexpr MethodDesc kEchoMethods[] = {
    {"Fail", &Fail},
    {"Decode", &DecodeNothing},
    {"Context", &ContextErr},
};
// kHandlerTypeOf<Echo> is the type each registration is checked against, which is why registering
// an Unrelated below is fatal while EchoImpl passes.
constexpr ServiceDesc kEchoDesc = {"test.Echo", &kHandlerTypeOf<Echo>, kEchoMethods, {}, "echo.proto"};

class ServerTest : public ::testing::Test {
 protected:
  // Every fixture test starts with test.Echo registered, so a routing failure comes only from the
  // path itself.
  ServerTest() { server_.RegisterService(&kEchoDesc, Value::Ref(&impl_)); }

  http2::Status Call(std::string_view path, std::string_view subtype = "",
                     std::optional<Context::Clock::time_point> deadline = std::nullopt) {
    // Only the status is kept, because no Echo handler yields an encodable reply.
    return testing::CallUnary(server_, path, "", subtype, deadline).status;
  }

  EchoImpl impl_;
  Server server_;
};

TEST_F(ServerTest, RouteSplitsAtTheLastSlashAndComparesExactly) {
  struct Case {
    std::string_view path;
    std::string_view want;  // "" when routed
  };
  // After one optional leading slash is dropped, the path splits at its last slash: "/a/b/c" gives
  // service "a/b" and method "c", and "//test.Echo/Fail" gives service "/test.Echo". A path with
  // no slash after that, such as "/test.Echo", is malformed, but an empty method after the slash
  // is only unknown. Nothing is trimmed, so "Fail " with its space is looked up as is.
  const Case cases[] = {
      {"/test.Echo/Fail", ""},
      {"test.Echo/Fail", ""},  // the leading "/" is optional
      {"", R"(malformed method name: "")"},
      {"/", R"(malformed method name: "/")"},
      {"/test.Echo", R"(malformed method name: "/test.Echo")"},
      {std::string_view("\x01\xff", 2), R"(malformed method name: "\x01\xff")"},
      {"//test.Echo/Fail", "unknown service /test.Echo"},
      {"/test.echo/Fail", "unknown service test.echo"},
      {"/a/b/c", "unknown service a/b"},
      {"/test.Echo/Fail/", "unknown service test.Echo/Fail"},
      {"/test.Echo/fail", "unknown method fail for service test.Echo"},
      {"/test.Echo/", "unknown method  for service test.Echo"},
      {"/test.Echo/Fail ", "unknown method Fail  for service test.Echo"},
  };
  for (const Case& c : cases) {
    http2::MethodRef method;
    http2::Status reject;
    // On success Route fills only method; on failure it fills only reject. Each branch below reads
    // just the one that applies.
    const bool routed = server_.Route({c.path, "", std::nullopt}, method, reject);
    EXPECT_EQ(routed, c.want.empty()) << c.path;
    if (routed) {
      // The MethodRef points at the MethodDesc entry itself, so comparing its handler confirms the
      // lookup reached the "Fail" row and no other.
      EXPECT_EQ(static_cast<const MethodDesc*>(method.method)->handler, &Fail) << c.path;
      continue;
    }
    // Every routing failure, malformed or unknown, is reported as Unimplemented.
    EXPECT_EQ(reject.code, Code::Unimplemented) << c.path;
    EXPECT_EQ(reject.message, c.want) << c.path;
  }
}

// A path may be as long as the peer's header list allows; each piece of it
// that a rejection shows is cut to its first kMaxEchoedPeerBytes bytes.
TEST_F(ServerTest, RejectionsShowAtMostTheFirstBytesOfEachPeerPiece) {
  constexpr size_t kLimit = http2::kMaxEchoedPeerBytes;
  // One mebibyte of 'x' is far longer than kLimit, so every piece a rejection shows must come out
  // cut.
  const std::string huge(size_t{1} << 20, 'x');
  const std::string cut(kLimit, 'x');
  const std::string at_limit(kLimit, 's');
  // In the malformed case the quoted piece is the whole path, leading slash included, so it keeps
  // "/" plus kLimit-1 bytes. In the unknown-service cases the piece is the service name without
  // its slash. When both pieces are huge only the service shows, since the lookup stops there. A
  // name of exactly kLimit bytes shows whole, and one byte more is cut back to the same text.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/" + huge, R"(malformed method name: "/)" + cut.substr(1) + R"(")"},
      {"/" + huge + "/Fail", "unknown service " + cut},
      {"/test.Echo/" + huge, "unknown method " + cut + " for service test.Echo"},
      {"/" + huge + "/" + huge, "unknown service " + cut},
      {"/" + at_limit + "/Fail", "unknown service " + at_limit},
      {"/" + at_limit + "x/Fail", "unknown service " + at_limit},
  };
  for (const auto& c : cases) {
    http2::MethodRef method;
    http2::Status reject;
    ASSERT_FALSE(server_.Route({c.path, "", std::nullopt}, method, reject));
    EXPECT_EQ(reject.code, Code::Unimplemented);
    EXPECT_EQ(reject.message, c.want) << reject.message.size() << " bytes for a path of " << c.path.size();
  }
}

TEST_F(ServerTest, HandlerErrorsBecomeStatuses) {
  struct Case {
    Error err;
    Code code;
    std::string_view message;
  };
  const Error unimplemented = Errorf(Code::Unimplemented, "method Fail not implemented");
  // Wrap keeps the wrapped error's code but puts its own text in the message, so the status code
  // comes from unimplemented while the message is the outer text. An error with no code, from
  // NewError, maps to Unknown.
  const Case cases[] = {
      {unimplemented, Code::Unimplemented, "method Fail not implemented"},
      {Wrap("ctx: method Fail not implemented", unimplemented), Code::Unimplemented,
       "ctx: method Fail not implemented"},
      {ErrCanceled(), Code::Canceled, "context canceled"},
      {Wrap("late: context deadline exceeded", ErrDeadlineExceeded()), Code::DeadlineExceeded,
       "late: context deadline exceeded"},
      {NewError("boom"), Code::Unknown, "boom"},
  };
  for (const Case& c : cases) {
    // The handler reads err through the registered reference, so setting the field between calls
    // changes the next result without registering again.
    impl_.err = c.err;
    const http2::Status got = Call("/test.Echo/Fail");
    EXPECT_EQ(got.code, c.code) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

TEST_F(ServerTest, ContextCarriesTheDeadlineAndEncodeFailuresAreInternal) {
  // A deadline one second in the past has already passed when the handler calls ctx.Err(). That
  // error decides the status, and the empty reply never reaches the encoder's Internal failure.
  const http2::Status expired = Call("/test.Echo/Context", "", Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(expired.code, Code::DeadlineExceeded);
  EXPECT_EQ(expired.message, "context deadline exceeded");

  // No error and a reply that is no message: the encoder refuses it.
  const http2::Status live = Call("/test.Echo/Context", "", Context::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(live.code, Code::Internal);
  EXPECT_EQ(live.message, "grpc: error while marshaling: message of type <nil> is not a protocol buffer message");
}

// The warning is written on every call whose subtype names no codec, and
// "proto" is used anyway.
TEST_F(ServerTest, UnknownContentSubtypeWarnsPerCall) {
  // The threadsafe style runs each child as a fresh process, so Settings() reads the
  // RPC_LOG_SEVERITY set inside the child instead of anything the parent already cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string decode_error =
      "grpc: error unmarshalling request: message of type <nil> is not a protocol buffer message";
  struct Case {
    const char* subtype;
    int warnings;
  };
  // Only the exact strings "" and "proto" choose the codec silently; the match is case-sensitive,
  // so "PROTO" warns like "json". The count is used only as zero or not: each child makes two
  // calls, and the regex requires exactly two warning lines.
  const Case cases[] = {{"", 0}, {"proto", 0}, {"json", 2}, {"PROTO", 2}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("RPC_LOG_SEVERITY", "WARNING", 1);
          for (int i = 0; i < 2; ++i) {
            // Decode hands an empty Value to the request decoder, so with the proto codec in use
            // every call fails decoding and returns Internal.
            const http2::Status got = Call("/test.Echo/Decode", c.subtype);
            // Exit code 3 marks a call whose status differs from the expected decoder failure;
            // EXPECT_EXIT then sees a code other than 0.
            if (got.code != Code::Internal || got.message != decode_error) std::_Exit(3);
          }
          std::_Exit(0);
        },
        ExitedWithCode(0),
        c.warnings == 0
            ? ::testing::Matcher<const std::string&>(IsEmpty())
            : ::testing::Matcher<const std::string&>(ContainsRegex(
                  std::string("^([0-9/]{10} [0-9:]{8} WARNING: \\[core\\] Unsupported codec \"") + c.subtype +
                  "\"\\. Defaulting to \"proto\" for now\\. This will start to fail in future releases\\.\n){2}$")))
        << c.subtype;
  }
}

// Every registration failure ends the process with status 1 and one FATAL
// line, or silently when the framework's logger is silenced; the first
// condition that applies decides.
TEST(ServerRegisterTest, FatalConditionsInOrder) {
  // As above, a fresh child process reads the RPC_LOG_SEVERITY set in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static EchoImpl echo;
  static Unrelated unrelated;
  struct Case {
    const char* name;
    bool serve_first;
    bool register_twice;
    bool mismatched;
    std::string_view line;
  };
  // Each case adds conditions to the previous ones, and the expected line shows the order of the
  // checks. A handler that does not implement Echo is reported first, then registration after
  // Serve, then a duplicate name.
  const Case cases[] = {
      {"duplicate", false, true, false,
       R"(grpc: Server\.RegisterService found duplicate service registration for "test\.Echo")"},
      {"after serve", true, false, false, R"(grpc: Server\.RegisterService after Server\.Serve for "test\.Echo")"},
      {"after serve beats duplicate", true, true, false,
       R"(grpc: Server\.RegisterService after Server\.Serve for "test\.Echo")"},
      {"mismatch beats the rest", true, true, true,
       R"(grpc: Server\.RegisterService found the handler of type rpc::\(anonymous namespace\)::Unrelated\* )"
       R"(that does not satisfy rpc::\(anonymous namespace\)::Echo)"},
  };
  for (const Case& c : cases) {
    for (const bool silenced : {false, true}) {
      auto run = [&] {
        if (silenced) ::setenv("RPC_LOG_SEVERITY", "none", 1);
        Server server;
        // This first registration comes before Serve, so only the later registrations can trip the
        // after-Serve check.
        if (c.register_twice) server.RegisterService(&kEchoDesc, Value::Ref(&echo));
        if (c.serve_first) {
          net::Listener closed;  // accepting fails at once, so Serve returns
          (void)server.Serve(closed);
        }
        // Unrelated is a ServiceInterface but not an Echo, so this call ends the process before
        // the last registration is reached.
        if (c.mismatched) server.RegisterService(&kEchoDesc, Value::Ref(&unrelated));
        server.RegisterService(&kEchoDesc, Value::Ref(&echo));
        // Reaching this line means no registration was fatal; exit code 0 then fails the test,
        // which expects 1.
        std::_Exit(0);
      };
      // When silenced, the child must still exit with 1 but write nothing; otherwise it must write
      // exactly one timestamped FATAL line.
      const auto want = silenced ? ::testing::Matcher<const std::string&>(IsEmpty())
                                 : ::testing::Matcher<const std::string&>(ContainsRegex(
                                       "^[0-9/]{10} [0-9:]{8} FATAL: \\[core\\] " + std::string(c.line) + "\n$"));
      EXPECT_EXIT(run(), ExitedWithCode(1), want) << c.name << (silenced ? " (silenced)" : "");
    }
  }
}

TEST(ServerRegisterTest, AbsentImplementationIsNotTested) {
  Server server;
  // An empty Value carries no type, so there is nothing to check against Echo; registration
  // succeeds and routing still finds the method.
  server.RegisterService(&kEchoDesc, Value());  // no FATAL
  http2::MethodRef method;
  http2::Status reject;
  EXPECT_TRUE(server.Route({"/test.Echo/Fail", "", std::nullopt}, method, reject));
}

}  // namespace
}  // namespace rpc
