/*
 * Tests the gRPC request header checks and their helpers. Each case builds a header block from a
 * well-formed unary request by adding or dropping fields, then runs CheckRequestHeaders() at a
 * fixed read time with a fake clock that tests can move and whose readings are counted. One
 * parameterised table pins the outcome, HTTP status, gRPC code, message text and answer subtype of
 * every refusal, then reruns each case with only the fields ReadByRequestChecks() names, so the
 * filter and the checks cannot drift apart. A replaced global operator new counts allocations to
 * hold the no-allocation promise for valid requests, and separate tables cover the subtype,
 * timeout, base64 and grpc-message helpers.
 */
#include "lib/http2/grpc_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "lib/log/quote.h"

// Counts heap allocations while `g_counting` is set, so that the no-
// allocation promise for valid requests is checked, not just hoped for.
namespace {
// The flag is thread_local, so only allocations made on the thread that set it are counted.
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

// GCC cannot tell that this pair replaces the global allocation functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Counts every request made while the flag is on, including std::string and std::vector growth,
  // since the default allocator obtains memory through this operator.
  if (g_counting) ++g_allocations;
  // malloc(0) may return null; asking for at least one byte keeps a zero-size new non-null, so a
  // null here means memory really ran out and is reported as bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes must release with std::free to pair with the malloc above; the sized form ignores
// its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace http2 {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using Fields = std::vector<HeaderField>;
using Outcome = HeaderCheck::Outcome;

// Well past the clock's zero, which leaves room for the deadline test to set the clock an hour
// before the read time.
const TimePoint kNow = TimePoint{} + std::chrono::hours(1000);

// The clock the checks read; tests move it.
TimePoint g_clock = kNow;
// Lets a test prove that the checks never consulted the clock for a block without "grpc-timeout".
int g_clock_reads = 0;
TimePoint FakeClock() {
  ++g_clock_reads;
  return g_clock;
}

// A block read at kNow, checked with the fake clock.
HeaderCheck Check(const Fields& fields, bool end_stream = false) {
  // The read time and the fake clock both default to kNow, so "0n" is judged exceeded and any
  // positive timeout is not, unless a test moves g_clock first.
  return CheckRequestHeaders(fields, end_stream, kNow, &FakeClock);
}

// A well-formed unary request, in the order common clients send it.
Fields Request(const Fields& extra = {}, std::initializer_list<std::string_view> drop = {}) {
  // `drop` removes base fields by name, and `extra` is appended after the base, so an extra whose
  // name matches a kept base field makes a duplicate: Request({{":authority", "b"}}) yields two
  // ":authority" fields.
  const Fields base = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/helloworld.Greeter/SayHello"},
      {":authority", "localhost:50051"},
      {"content-type", "application/grpc"},
      {"user-agent", "test"},
      {"te", "trailers"},
  };
  Fields fields;
  for (const HeaderField& f : base) {
    if (std::find(drop.begin(), drop.end(), f.name) == drop.end()) fields.push_back(f);
  }
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Only kReject cases compare http_status, grpc_code, message and answer_subtype; reset cases leave
// them at their defaults.
struct RejectCase {
  const char* name;
  Fields fields;
  Outcome outcome;
  int http_status = 0;
  int grpc_code = 0;
  std::string message{};
  std::string_view answer_subtype = "";
};

// Test logs name a case, not the bytes of its record.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, AnswersExactly) {
  const RejectCase& c = GetParam();
  // Runs with end_stream false, so no case in this table depends on the content-length
  // end-of-stream rule.
  const HeaderCheck check = Check(c.fields);
  ASSERT_EQ(check.outcome, c.outcome);
  // A reset carries no rejection, so there is nothing more to compare.
  if (c.outcome != Outcome::kReject) return;
  EXPECT_EQ(check.rejection.http_status, c.http_status);
  EXPECT_EQ(static_cast<int>(check.rejection.grpc_code), c.grpc_code);
  EXPECT_EQ(check.rejection.grpc_message, c.message);
  // An empty expected subtype means the answer's content type is plain "application/grpc".
  EXPECT_EQ(check.rejection.content_subtype, c.answer_subtype);
}

// A connection keeps only the fields ReadByRequestChecks() names: for every
// case, the checks must come to the same answer without the others.
TEST_P(RejectTest, FieldsTheChecksDoNotReadChangeNothing) {
  const RejectCase& c = GetParam();
  Fields kept;
  // Fields outside the set are dropped, as a connection keeping only what the checks read would
  // drop them.
  for (const HeaderField& f : c.fields) {
    if (ReadByRequestChecks(f.name)) kept.push_back(f);
  }
  const HeaderCheck whole = Check(c.fields);
  const HeaderCheck filtered = Check(kept);
  // The path is compared by content: `kept` is a separate vector, so its views point elsewhere,
  // but string_view equality compares characters.
  ASSERT_EQ(filtered.outcome, whole.outcome);
  EXPECT_EQ(filtered.rejection.grpc_message, whole.rejection.grpc_message);
  EXPECT_EQ(filtered.request.path, whole.request.path);
}

// Answers quote at most the first 4096 bytes of a peer's text, however long
// it is; shorter texts are quoted whole, as before.
TEST(CheckRequestHeadersTest, AnswersQuoteABoundedPartOfThePeersText) {
  // One MiB of text: far beyond the 4096-byte bound, so each message must quote only a prefix.
  const std::string longer(1 << 20, 'v');
  // The bad byte sits at index 1048576, past the quoted prefix, so the reported index must count
  // the whole value and not the quoted part.
  const std::string not_base64 = longer + "!";
  // The expected quote is whatever logging::Quote makes of the first 4096 bytes, so the checks
  // must truncate before quoting with the same function.
  const std::string kept = logging::Quote(std::string(4096, 'v'));
  struct Case {
    const char* name;
    Fields fields;
    std::string message;
  };
  // The content-type and method cases drop the base field, so the long value is the only one of
  // its name; the timeout fails on length before its digits are read.
  const Case cases[] = {
      {"content type", Request({{"content-type", longer}}, {"content-type"}),
       "invalid gRPC request content-type " + kept},
      {"method", Request({{":method", longer}}, {":method"}),
       "Received a HEADERS frame with :method " + kept + " which should be POST"},
      {"timeout", Request({{"grpc-timeout", longer}}),
       "malformed grpc-timeout: transport: timeout string is too long: " + kept},
      {"binary value", Request({{"x-bin", not_base64}}),
       "malformed binary metadata " + kept + " in header \"x-bin\": illegal base64 data at input byte 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderCheck check = Check(c.fields);
    ASSERT_EQ(check.outcome, Outcome::kReject);
    EXPECT_EQ(check.rejection.grpc_message, c.message);
  }
}

// The answer's exact text ends with the HTTP/2 standard's short name.
const char kTwoAuthorities[] =
    "num values of :authority: 2, num values of host: 0, both must only have 1 value as per HTTP/2 \x73pec";

// Cases named after their test; the lambda makes each name the test's suffix, so names must be
// unique identifiers. Mixed cases pin the order: "OneOfEachIsFine" shows one "host" beside one
// ":authority" passes step 1 and the method fails instead; "AuthorityBeforeEverythingElse" drops
// the content type and adds "connection" and a bad timeout, yet still gets the duplicate-authority
// answer; "ValidTimeoutDoesNotMendAnEarlierOne" shows a malformed "grpc-timeout" refuses the call
// even when a later one is valid.
INSTANTIATE_TEST_SUITE_P(
    HeaderFailures, RejectTest,
    testing::Values(
        RejectCase{"TwoAuthorities", Request({{":authority", "b"}}), Outcome::kReject, 400, 13, kTwoAuthorities},
        RejectCase{"TwoHosts", Request({{"host", "a"}, {"host", "b"}}), Outcome::kReject, 400, 13,
                   "num values of :authority: 1, num values of host: 2, both must only have 1 value as per "
                   "HTTP/2 \x73pec"},
        RejectCase{"OneOfEachIsFine", Request({{"host", "a"}, {":method", "GET"}}, {":method"}), Outcome::kReject,
                   405, 13, "Received a HEADERS frame with :method \"GET\" which should be POST"},
        RejectCase{"AuthorityBeforeEverythingElse",
                   Request({{":authority", "b"}, {"connection", "close"}, {"grpc-timeout", "x"}}, {"content-type"}),
                   Outcome::kReject, 400, 13, kTwoAuthorities},
        RejectCase{"AuthorityBeforeMalformed", Request({{"host", "a"}, {"host", "b"}, {"upgrade", "h2c"}}),
                   Outcome::kReject, 400, 13,
                   "num values of :authority: 1, num values of host: 2, both must only have 1 value as per "
                   "HTTP/2 \x73pec"},
        // Malformed requests (RFC 9113 §8.1.1) get RST_STREAM alone.
        RejectCase{"Connection", Request({{"connection", "keep-alive"}}), Outcome::kResetProtocolError},
        RejectCase{"KeepAlive", Request({{"keep-alive", "timeout=5"}}), Outcome::kResetProtocolError},
        RejectCase{"ProxyConnection", Request({{"proxy-connection", "close"}}), Outcome::kResetProtocolError},
        RejectCase{"TransferEncoding", Request({{"transfer-encoding", "chunked"}}), Outcome::kResetProtocolError},
        RejectCase{"Upgrade", Request({{"upgrade", "h2c"}}), Outcome::kResetProtocolError},
        RejectCase{"TeOtherThanTrailers", Request({{"te", "gzip"}}, {"te"}), Outcome::kResetProtocolError},
        RejectCase{"TeListingMore", Request({{"te", "trailers, deflate"}}, {"te"}), Outcome::kResetProtocolError},
        RejectCase{"TeEmpty", Request({{"te", ""}}, {"te"}), Outcome::kResetProtocolError},
        RejectCase{"SecondTeNotTrailers", Request({{"te", "gzip"}}), Outcome::kResetProtocolError},
        RejectCase{"TwoMethods", Request({{":method", "POST"}}), Outcome::kResetProtocolError},
        RejectCase{"TwoSchemes", Request({{":scheme", "http"}}), Outcome::kResetProtocolError},
        RejectCase{"TwoPaths", Request({{":path", "/helloworld.Greeter/SayHello"}}), Outcome::kResetProtocolError},
        RejectCase{"NoScheme", Request({}, {":scheme"}), Outcome::kResetProtocolError},
        RejectCase{"NoSchemeNorMethod", Request({}, {":scheme", ":method"}), Outcome::kResetProtocolError},
        RejectCase{"ContentLengthNotANumber", Request({{"content-length", "5x"}}), Outcome::kResetProtocolError},
        RejectCase{"ContentLengthEmpty", Request({{"content-length", ""}}), Outcome::kResetProtocolError},
        RejectCase{"ContentLengthSigned", Request({{"content-length", "+5"}}), Outcome::kResetProtocolError},
        RejectCase{"ContentLengthList", Request({{"content-length", "5, 5"}}), Outcome::kResetProtocolError},
        RejectCase{"ContentLengthsDisagree", Request({{"content-length", "5"}, {"content-length", "6"}}),
                   Outcome::kResetProtocolError},
        // Judged before the content type, the metadata and the method.
        RejectCase{"ConnectionBeforeContentType", Request({{"connection", "x"}}, {"content-type"}),
                   Outcome::kResetProtocolError},
        RejectCase{"MalformedBeforeContentType", Request({{"te", "gzip"}}, {"te", "content-type"}),
                   Outcome::kResetProtocolError},
        RejectCase{"MalformedBeforeTimeout", Request({{"grpc-timeout", "x"}, {":scheme", "https"}}),
                   Outcome::kResetProtocolError},
        RejectCase{"MalformedBeforeMethod", Request({{":method", "GET"}, {":method", "PUT"}}, {":method"}),
                   Outcome::kResetProtocolError},
        RejectCase{"MalformedBeforeDeadline", Request({{"grpc-timeout", "0n"}, {"upgrade", "x"}}),
                   Outcome::kResetProtocolError},
        RejectCase{"NoContentType", Request({}, {"content-type"}), Outcome::kReject, 415, 3,
                   "invalid gRPC request content-type \"\""},
        RejectCase{"JsonContentType", Request({{"content-type", "application/json"}}, {"content-type"}),
                   Outcome::kReject, 415, 3, "invalid gRPC request content-type \"application/json\""},
        RejectCase{"GrpcPrefixWithoutSeparator", Request({{"content-type", "application/grpcx"}}, {"content-type"}),
                   Outcome::kReject, 415, 3, "invalid gRPC request content-type \"application/grpcx\""},
        RejectCase{"ContentTypeIsCaseSensitive",
                   Request({{"content-type", "Application/gRPC"}}, {"content-type"}), Outcome::kReject, 415, 3,
                   "invalid gRPC request content-type \"Application/gRPC\""},
        RejectCase{"ContentTypeBeforeTimeoutAndMethod",
                   Request({{"content-type", "text/plain"}, {"grpc-timeout", "1"}, {":method", "GET"}},
                           {"content-type", ":method"}),
                   Outcome::kReject, 415, 3, "invalid gRPC request content-type \"text/plain\""},
        RejectCase{"TimeoutTooShort", Request({{"grpc-timeout", "1"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout string is too short: \"1\""},
        RejectCase{"TimeoutEmpty", Request({{"grpc-timeout", ""}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout string is too short: \"\""},
        RejectCase{"TimeoutTooLong", Request({{"grpc-timeout", "123456789S"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout string is too long: \"123456789S\""},
        RejectCase{"TimeoutUnknownUnit", Request({{"grpc-timeout", "10s"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout unit is not recognized: \"10s\""},
        RejectCase{"TimeoutBadDigits", Request({{"grpc-timeout", "1a0S"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: strconv.ParseUint: parsing \"1a0\": invalid syntax"},
        RejectCase{"TimeoutSigned", Request({{"grpc-timeout", "+5m"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: strconv.ParseUint: parsing \"+5\": invalid syntax"},
        RejectCase{"BadBinaryMetadata", Request({{"trace-bin", "ab$d"}}), Outcome::kReject, 400, 13,
                   "malformed binary metadata \"ab$d\" in header \"trace-bin\": illegal base64 data at input byte 2"},
        // When both kinds are malformed, the later field names the failure.
        RejectCase{"BinaryAfterTimeout", Request({{"grpc-timeout", "5"}, {"x-bin", "!"}}), Outcome::kReject, 400, 13,
                   "malformed binary metadata \"!\" in header \"x-bin\": illegal base64 data at input byte 0"},
        RejectCase{"TimeoutAfterBinary", Request({{"x-bin", "!"}, {"grpc-timeout", "5"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout string is too short: \"5\""},
        RejectCase{"ValidTimeoutDoesNotMendAnEarlierOne",
                   Request({{"grpc-timeout", "5"}, {"grpc-timeout", "5S"}}), Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout string is too short: \"5\""},
        RejectCase{"TimeoutBeforeMethod", Request({{"grpc-timeout", "5x"}, {":method", "GET"}}, {":method"}),
                   Outcome::kReject, 400, 13,
                   "malformed grpc-timeout: transport: timeout unit is not recognized: \"5x\""},
        RejectCase{"MethodGet", Request({{":method", "GET"}}, {":method"}), Outcome::kReject, 405, 13,
                   "Received a HEADERS frame with :method \"GET\" which should be POST"},
        RejectCase{"MethodMissing", Request({}, {":method"}), Outcome::kReject, 405, 13,
                   "Received a HEADERS frame with :method \"\" which should be POST"},
        RejectCase{"MethodMissingWithoutPath", Request({}, {":method", ":path"}), Outcome::kReject, 405, 13,
                   "Received a HEADERS frame with :method \"\" which should be POST"},
        RejectCase{"MethodLowerCase", Request({{":method", "post"}}, {":method"}), Outcome::kReject, 405, 13,
                   "Received a HEADERS frame with :method \"post\" which should be POST"},
        RejectCase{"MethodBeforeDeadline", Request({{":method", "PUT"}, {"grpc-timeout", "0n"}}, {":method"}),
                   Outcome::kReject, 405, 13, "Received a HEADERS frame with :method \"PUT\" which should be POST"},
        RejectCase{"DeadlineAlreadyPassed", Request({{"grpc-timeout", "0S"}}), Outcome::kReject, 200, 4,
                   "context deadline exceeded"},
        // The answer's content type follows the request's valid one.
        RejectCase{"AnswerKeepsSubtype",
                   Request({{"content-type", "application/grpc+proto"}, {"grpc-timeout", "00n"}}, {"content-type"}),
                   Outcome::kReject, 200, 4, "context deadline exceeded", "proto"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(CheckRequestHeadersTest, AcceptsAWellFormedRequest) {
  // "AAEC" is four base64 symbols, a padded-length value needing no '=', so the "-bin" check
  // passes.
  const Fields fields = Request({{"grpc-encoding", "identity"}, {"grpc-timeout", "1S"}, {"trace-bin", "AAEC"}});
  const HeaderCheck check = Check(fields);
  ASSERT_EQ(check.outcome, Outcome::kAccept);
  EXPECT_EQ(check.request.path, "/helloworld.Greeter/SayHello");
  EXPECT_EQ(check.request.content_subtype, "");
  // The deadline is the read time plus the timeout: kNow + 1s.
  EXPECT_EQ(check.request.deadline, kNow + std::chrono::seconds(1));
  EXPECT_EQ(check.request.encoding, "identity");
}

// A missing ":path" is left to routing, which answers it with a status.
TEST(CheckRequestHeadersTest, AbsentOptionalFieldsStayAbsent) {
  // Dropping "te" as well shows the field is optional; only a "te" other than "trailers" makes the
  // request malformed.
  const HeaderCheck check = Check(Request({}, {":path", "te"}));
  ASSERT_EQ(check.outcome, Outcome::kAccept);
  EXPECT_EQ(check.request.path, "");
  EXPECT_EQ(check.request.deadline, std::nullopt);
  EXPECT_EQ(check.request.encoding, std::nullopt);
  EXPECT_EQ(check.request.content_length, std::nullopt);
}

// The length is carried to the stream, which checks its DATA against it;
// only a HEADERS frame that ends the stream can be judged here.
TEST(CheckRequestHeadersTest, ContentLength) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Fields extra;
    bool end_stream;
    std::optional<uint64_t> length;  // nullopt: reset
  };
  // "000" is read as 0 and may end the stream; two equal values are accepted; exactly 2^64-1 and a
  // larger number both give the 64-bit maximum rather than a reset; any nonzero length with
  // END_STREAM resets, since no DATA can follow.
  const Case cases[] = {
      {{{"content-length", "0"}}, false, 0},
      {{{"content-length", "0"}}, true, 0},
      {{{"content-length", "000"}}, true, 0},
      {{{"content-length", "12"}}, false, 12},
      {{{"content-length", "12"}, {"content-length", "12"}}, false, 12},
      {{{"content-length", "18446744073709551615"}}, false, kMax},
      {{{"content-length", "99999999999999999999999"}}, false, kMax},
      {{{"content-length", "12"}}, true, std::nullopt},
      {{{"content-length", "1"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace shows the last content-length value and whether the frame ended the stream.
    SCOPED_TRACE(testing::PrintToString(c.extra.back().value) + (c.end_stream ? " END_STREAM" : ""));
    const HeaderCheck check = Check(Request(c.extra), c.end_stream);
    if (!c.length) {
      EXPECT_EQ(check.outcome, Outcome::kResetProtocolError);
      continue;
    }
    ASSERT_EQ(check.outcome, Outcome::kAccept);
    EXPECT_EQ(check.request.content_length, c.length);
  }
}

// The deadline is the read time plus the timeout; whether it has passed is
// judged by the clock when the check runs, which is read only when there is
// a timeout.
TEST(CheckRequestHeadersTest, DeadlineIsJudgedByTheClockAsTheCheckRuns) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view timeout;
    TimePoint clock;
    bool exceeded;
  };
  // The deadline must be strictly after the clock: "1n" read at kNow passes, but with the clock at
  // kNow + 1ns it is exceeded, as "3S" is at exactly kNow + 3s. A clock an hour behind counts as
  // kNow, so "0n" still fails and "1n" still passes.
  const Case cases[] = {
      {"1n", kNow, false},
      {"1n", kNow + 1ns, true},
      {"3S", kNow + 2999ms, false},
      {"3S", kNow + 3s, true},
      {"0n", kNow, true},
      {"0n", kNow - 1h, true},  // a clock behind the read counts as the read's time
      {"1n", kNow - 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timeout) + " at " + std::to_string((c.clock - kNow).count()));
    // g_clock is shared with later tests, so it is set back to kNow after the loop.
    g_clock = c.clock;
    const HeaderCheck check = Check(Request({{"grpc-timeout", c.timeout}}));
    if (c.exceeded) {
      ASSERT_EQ(check.outcome, Outcome::kReject);
      EXPECT_EQ(check.rejection.http_status, 200);
      EXPECT_EQ(check.rejection.grpc_code, StatusCode::DeadlineExceeded);
      EXPECT_EQ(check.rejection.grpc_message, "context deadline exceeded");
    } else {
      ASSERT_EQ(check.outcome, Outcome::kAccept);
      std::string error;
      // Even with the clock behind the read, the deadline is built from `received`, not the clock:
      // kNow + timeout.
      EXPECT_EQ(check.request.deadline, kNow + *ParseGrpcTimeout(c.timeout, error));
    }
  }
  g_clock = kNow;
  // Resetting the counter before a block without "grpc-timeout" shows the check reads the clock
  // zero times for it.
  g_clock_reads = 0;
  EXPECT_EQ(Check(Request()).outcome, Outcome::kAccept);
  EXPECT_EQ(g_clock_reads, 0);
}

TEST(CheckRequestHeadersTest, ValidContentTypeAmongSeveralIsEnough) {
  // The base content type is dropped so that an invalid one comes first; one valid field among
  // several is enough, and its subtype "json" is taken.
  const Fields fields =
      Request({{"content-type", "text/plain"}, {"content-type", "application/grpc;json"}}, {"content-type"});
  const HeaderCheck check = Check(fields);
  ASSERT_EQ(check.outcome, Outcome::kAccept);
  EXPECT_EQ(check.request.content_subtype, "json");
}

TEST(CheckRequestHeadersTest, ValidRequestAllocatesNothing) {
  // "YQ" is unpadded base64 of length 2, which FindInvalidBase64 accepts, so every field here
  // passes.
  const Fields fields = Request({{"grpc-timeout", "100m"}, {"grpc-encoding", "gzip"}, {"a-bin", "YQ"}});
  // Counting is on only around the call, so building the fields and tearing them down are not
  // counted.
  g_allocations = 0;
  g_counting = true;
  const HeaderCheck check = Check(fields);
  g_counting = false;
  EXPECT_EQ(check.outcome, Outcome::kAccept);
  EXPECT_EQ(g_allocations, 0);
}

TEST(GrpcContentSubtypeTest, Table) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string_view> subtype;
  };
  // The subtype is everything after '+' or ';', parameters included, with no trimming;
  // "application/grpc-web" fails because '-' is neither separator, and a leading space is not
  // skipped.
  const Case cases[] = {
      {"application/grpc", ""},
      {"application/grpc+proto", "proto"},
      {"application/grpc;proto", "proto"},
      {"application/grpc+", ""},
      {"application/grpc;", ""},
      {"application/grpc+json; charset=utf-8", "json; charset=utf-8"},
      {"application/grpc-web", std::nullopt},
      {"application/grp", std::nullopt},
      {"application/GRPC", std::nullopt},
      {" application/grpc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GrpcContentSubtype(c.content_type), c.subtype) << c.content_type;
}

TEST(ParseGrpcTimeoutTest, EveryUnit) {
  // The clamp value: the largest nanosecond count an int64_t holds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view value;
    int64_t nanos;
  };
  // Leading zeros count toward the eight-digit limit, so "00000007S" is at the limit. 2562047
  // hours is 9223369200000000000 ns, under the maximum of 9223372036854775807; 2562048 hours would
  // be 9223372800000000000, so it clamps.
  const Case cases[] = {
      {"1H", 3600000000000},
      {"2M", 120000000000},
      {"3S", 3000000000},
      {"4m", 4000000},
      {"5u", 5000},
      {"6n", 6},
      {"00000007S", 7000000000},
      {"99999999n", 99999999},
      {"99999999M", 99999999LL * 60000000000},
      {"2562047H", 2562047LL * 3600000000000},  // the largest that fits
      {"2562048H", kMax},
      {"99999999H", kMax},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseGrpcTimeout(c.value, error), nanoseconds(c.nanos)) << c.value;
    // A successful parse leaves `error` as it was, empty here.
    EXPECT_EQ(error, "") << c.value;
  }
}

TEST(ParseGrpcTimeoutTest, ClampedTimeoutGivesTheLatestDeadline) {
  // The clamped timeout added to kNow would pass the time_point range, so the expected deadline
  // shows the sum saturates at TimePoint::max() instead of wrapping.
  const HeaderCheck check = Check(Request({{"grpc-timeout", "99999999H"}}));
  ASSERT_EQ(check.outcome, Outcome::kAccept);
  EXPECT_EQ(check.request.deadline, TimePoint::max());
}

TEST(FindInvalidBase64Test, Table) {
  struct Case {
    std::string_view value;
    std::optional<size_t> bad_index;
  };
  // Indexes trace the rules: "YWJjZ" leaves a lone fifth symbol, bad at 4; "YQ=" has length 3, so
  // no padding is allowed and the '=' at 2 is bad; "Y===" fails at 1 because one symbol cannot
  // start a padded group; "YQ==YQ==" fails at 4 because padding may only end the value; a space,
  // '-', '_' or a byte above 0x7F is bad where it stands, while only CR and LF are skipped.
  const Case cases[] = {
      // Padded when the length is a multiple of 4.
      {"", std::nullopt},
      {"YWJj", std::nullopt},
      {"YQ==", std::nullopt},
      {"YWI=", std::nullopt},
      {"YWJjZA==", std::nullopt},
      {"AAEC/+9z", std::nullopt},
      // Unpadded otherwise.
      {"YQ", std::nullopt},
      {"YWI", std::nullopt},
      {"YWJjZA", std::nullopt},
      {"YWJjZGU", std::nullopt},
      // Low bits of the last symbol are not checked.
      {"YR", std::nullopt},
      // Line breaks are skipped.
      {"YW\r\nJj", std::nullopt},
      // Bad bytes.
      {"ab$d", 2},
      {"YW-j", 2},
      {"YW_j", 2},
      {"YW\xffj", 2},
      {"YWJ j", 3},
      {"Y", 0},
      {"YWJjZ", 4},
      // Padding where the length asks for none, or in the wrong place.
      {"YQ=", 2},
      {"YWJjYQ=", 6},
      {"Y===", 1},
      {"====", 0},
      {"YQ=A", 2},
      {"YQ==YQ==", 4},
      {"YWI=YWJj", 4},
  };
  // Values are printed with escapes so that CR, LF and high bytes stay readable in a failure.
  for (const Case& c : cases) EXPECT_EQ(FindInvalidBase64(c.value), c.bad_index) << testing::PrintToString(c.value);
}

TEST(PercentEncodeGrpcMessageTest, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view message;
    std::string_view encoded;
  };
  // '%' is escaped as "%25" because it introduces escapes; the NUL case uses a string_view literal
  // so its length counts the NUL. Each byte of a broken sequence gets its own U+FFFD: a truncated
  // two-byte prefix gives two, an overlong NUL two, a surrogate three, and a stray continuation
  // byte one, after which a valid "é" is still encoded as bytes.
  const Case cases[] = {
      {"", ""},
      {"Hello world ~!", "Hello world ~!"},
      {"100%", "100%25"},
      {"a\tb\r\n", "a%09b%0D%0A"},
      {"\0x"sv, "%00x"},
      {"\x1f\x7f", "%1F%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},                      // é
      {"\xc2\xa0", "%C2%A0"},                             // no-break space
      {"\xf0\x9f\x98\x80!", "%F0%9F%98%80!"},             // U+1F600, four bytes
      {"\xef\xbf\xbd", "%EF%BF%BD"},                      // U+FFFD itself
      {"\xff", "%EF%BF%BD"},                              // never valid
      {"\xe2\x82", "%EF%BF%BD%EF%BF%BD"},                 // truncated at the end
      {"\xe2\x82x", "%EF%BF%BD%EF%BF%BDx"},               // truncated before ASCII
      {"\xc0\x80", "%EF%BF%BD%EF%BF%BD"},                 // overlong NUL
      {"\xed\xa0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},    // surrogate U+D800
      {"\xf4\x90\x80\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // above U+10FFFF
      {"\x80\xc3\xa9", "%EF%BF%BD%C3%A9"},                // stray continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncodeGrpcMessage(c.message), c.encoded) << testing::PrintToString(c.message);
    // Holds GrpcMessageNeedsEncoding() to its contract case by case: true exactly when encoding
    // changes the text, so "" and "Hello world ~!" report false.
    EXPECT_EQ(GrpcMessageNeedsEncoding(c.message), c.message != c.encoded) << testing::PrintToString(c.message);
  }
}

}  // namespace
}  // namespace http2
