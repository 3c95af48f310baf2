// The steady-state unary call through the connection core: HEADERS + DATA
// in, HEADERS + DATA + HEADERS out, on a connection whose HPACK tables are
// warm. Reports the time per call and the heap allocations per call. Then
// the same call whose header block is a "bomb": one entry of nearly the
// whole dynamic table referenced 4150 times, a few KB on the wire that
// decode to a list just under the 16 MiB limit, through the connection
// core and through the decoder alone, and the scan each literal value gets.
// Also the time of one memcpy of 4 MiB: the yardstick for the CPU that
// bench/run.sh measures for a 4 MiB request and its reply, which pass over
// the bytes a handful of times (socket reads, message assembly, decoding,
// the UTF-8 check, the reply, its encoding, its frames, socket writes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/http2/connection.h"
#include "lib/http2/field_syntax.h"
#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"

namespace {

std::atomic<long> g_allocations{0};

class Greeter : public http2::CallHandler {
 public:
  bool Route(const http2::CallInfo&, http2::MethodRef& method, http2::Status&) override {
    method.method = this;
    return true;
  }
  http2::Status Invoke(const http2::MethodRef&, const http2::CallInfo&, std::span<const uint8_t> request,
                       std::string& reply) override {
    ++calls;
    reply += "\x0a\x09Hello ";
    reply.append(reinterpret_cast<const char*>(request.data()) + 2, request.size() - 2);
    return {};
  }
  long calls = 0;
};

// Starts `conn` and takes the client preface and an empty SETTINGS.
void Handshake(http2::Connection& conn, http2::Clock::time_point now) {
  conn.Start(now);
  std::string hello(http2::kClientPreface);
  http2::AppendFrameHeader(hello, 0, http2::FrameType::kSettings, 0, 0);
  // A connection window that lasts the whole run, so that every reply goes
  // out at once rather than piling up behind flow control.
  http2::AppendWindowUpdate(hello, 0, http2::kMaxWindowSize - http2::kDefaultWindowSize);
  conn.Receive({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, now);
  while (conn.InputPending()) conn.ResumeInput(now);
  conn.ConsumeOutput(conn.Output().size());
}

void BM_UnaryCall(benchmark::State& state) {
  Greeter handler;
  http2::Connection conn(handler, {});
  const auto now = http2::Clock::now();
  Handshake(conn, now);

  // A client's request blocks: the first one literal and indexed, the rest
  // from the dynamic table, as a real client sends them.
  http2::HpackEncoder client;
  const http2::HeaderField fields[] = {{":method", "POST"},
                                       {":scheme", "http"},
                                       {":path", "/helloworld.Greeter/SayHello"},
                                       {":authority", "localhost:50051"},
                                       {"content-type", "application/grpc"},
                                       {"te", "trailers"}};
  const std::string message("\x00\x00\x00\x00\x05\x0a\x03" "abc", 10);
  const auto call_bytes = [&](uint32_t id) {
    std::string block;
    client.Encode(fields, block);
    std::string bytes;
    http2::AppendFrame(bytes, http2::FrameType::kHeaders, http2::flags::kEndHeaders, id, block);
    http2::AppendFrame(bytes, http2::FrameType::kData, http2::flags::kEndStream, id, std::string_view(message.data(), 10));
    return bytes;
  };
  uint32_t id = 1;
  for (int i = 0; i < 4; ++i, id += 2) {  // warm the tables and buffers
    const std::string b = call_bytes(id);
    conn.Receive({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, now);
    while (conn.InputPending()) conn.ResumeInput(now);
    conn.ConsumeOutput(conn.Output().size());
  }
  std::string steady = call_bytes(id);
  // Same blocks each time; only the stream id changes.
  const size_t data_at = http2::kFrameHeaderSize + static_cast<uint8_t>(steady[2]);
  const auto one_call = [&] {
    for (size_t at : {size_t{0}, data_at}) {
      steady[at + 5] = static_cast<char>(id >> 24);
      steady[at + 6] = static_cast<char>(id >> 16);
      steady[at + 7] = static_cast<char>(id >> 8);
      steady[at + 8] = static_cast<char>(id);
    }
    conn.Receive({reinterpret_cast<const uint8_t*>(steady.data()), steady.size()}, now);
    while (conn.InputPending()) conn.ResumeInput(now);
    benchmark::DoNotOptimize(conn.Output().data());
    conn.ConsumeOutput(conn.Output().size());
    id += 2;
  };
  // Allocations are counted outside the timed loop: the benchmark library
  // allocates inside it on its own account.
  const long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) one_call();
  state.counters["allocs/call"] = static_cast<double>(g_allocations.load() - before) / 1000;
  for (auto _ : state) one_call();
  if (conn.ShouldClose() != http2::Connection::CloseMode::kNone || handler.calls < state.iterations() + 1000) {
    state.SkipWithError("calls did not complete");
  }
}
BENCHMARK(BM_UnaryCall);

// The bomb: an entry of 3998 of the table's 4096 octets, added once, then
// referenced by index (one octet each) 4150 times per request, as a peer
// can send it to make each few KB it writes cost 16 MiB of decoded fields.
constexpr int kBombReferences = 4150;
const std::string kBombName = "x-bomb";
const std::string kBombValue(3998 - 32 - 6, 'b');

// The request's own fields as literals that leave the table alone, so the
// bomb stays its only dynamic entry (index 62), then `tail`.
std::string RequestBlock(std::string_view tail) {
  std::string block;
  const std::pair<uint8_t, std::string_view> fields[] = {
      {3, "POST"}, {6, "http"}, {4, "/helloworld.Greeter/SayHello"}, {1, "localhost:50051"},
      {31, "application/grpc"}};
  for (const auto& [name_index, value] : fields) {
    http2::AppendHpackInteger(block, 0x00, 4, name_index);
    http2::AppendHpackInteger(block, 0x00, 7, value.size());
    block.append(value);
  }
  block.append(std::string_view("\x00\x02te\x08trailers", 13));
  block.append(tail);
  return block;
}

std::string BombBlock() { return RequestBlock(std::string(kBombReferences, static_cast<char>(0xbe))); }

// The literal that adds the bomb to the table (incremental indexing, new name).
std::string BombEntry() {
  std::string block;
  http2::AppendHpackInteger(block, 0x40, 6, 0);
  http2::AppendHpackInteger(block, 0x00, 7, kBombName.size());
  block.append(kBombName);
  http2::AppendHpackInteger(block, 0x00, 7, kBombValue.size());
  block.append(kBombValue);
  return block;
}

void BM_BombCall(benchmark::State& state) {
  Greeter handler;
  http2::Connection conn(handler, {});
  const auto now = http2::Clock::now();
  Handshake(conn, now);

  const std::string message("\x00\x00\x00\x00\x05\x0a\x03" "abc", 10);
  const std::string block = BombBlock();
  uint32_t id = 1;
  const auto call = [&](std::string_view block) {
    std::string bytes;
    http2::AppendFrame(bytes, http2::FrameType::kHeaders, http2::flags::kEndHeaders, id, block);
    http2::AppendFrame(bytes, http2::FrameType::kData, http2::flags::kEndStream, id, message);
    conn.Receive({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, now);
    while (conn.InputPending()) conn.ResumeInput(now);
    benchmark::DoNotOptimize(conn.Output().data());
    conn.ConsumeOutput(conn.Output().size());
    id += 2;
  };
  call(RequestBlock(BombEntry()));
  for (auto _ : state) call(block);
  if (conn.ShouldClose() != http2::Connection::CloseMode::kNone || handler.calls != state.iterations() + 1) {
    state.SkipWithError("bomb calls were not answered");
  }
  state.counters["wire B/call"] = static_cast<double>(block.size());
}
BENCHMARK(BM_BombCall)->Unit(benchmark::kMillisecond);

// The bomb block through the decoder alone, with the checks the connection
// makes of each field's octets.
void BM_BombDecode(benchmark::State& state) {
  http2::HpackDecoder decoder;
  const std::string entry = RequestBlock(BombEntry());
  const std::string block = BombBlock();
  const auto feed = [&](std::string_view bytes) {
    size_t fields = 0;
    bool ok = true;
    decoder.BeginBlock(16777216);
    const auto on_field = [&](std::string_view, std::string_view, http2::FieldSyntax syntax) {
      ++fields;
      ok = ok && syntax.name != http2::FieldSyntax::Name::kMalformed && syntax.value_ok;
    };
    if (decoder.Feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, on_field) !=
            http2::HpackDecoder::Result::kOk ||
        decoder.EndBlock() != http2::HpackDecoder::Result::kOk || decoder.over_limit() || !ok) {
      return size_t{0};
    }
    return fields;
  };
  feed(entry);
  for (auto _ : state) {
    if (feed(block) != kBombReferences + 6) state.SkipWithError("bomb block did not decode whole");
  }
}
BENCHMARK(BM_BombDecode)->Unit(benchmark::kMillisecond);

// The scan for NUL, CR and LF that each literal value gets once, on a value
// the size of the bomb's entry and on one the size of the whole list.
void BM_FieldValueOk(benchmark::State& state) {
  std::string value(static_cast<size_t>(state.range(0)), 'v');
  for (size_t i = 0; i < value.size(); i += 11) value[i] = '\t';
  for (auto _ : state) {
    benchmark::DoNotOptimize(value.data());
    if (!http2::FieldValueOk(value)) state.SkipWithError("clean value refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_FieldValueOk)->Arg(4096)->Arg(16 << 20);

// Arg: how many 4 MiB destinations the copies rotate through. With one,
// source and destination stay in the cache; with eight (32 MiB), each copy
// goes to memory, as the passes of a real 4 MiB call do: its request,
// decoded name, reply and frames are several 4 MiB buffers of their own.
void BM_Memcpy4MiB(benchmark::State& state) {
  const size_t n = 4 << 20;
  const std::vector<char> from(n, 'n');
  std::vector<std::vector<char>> to(static_cast<size_t>(state.range(0)), std::vector<char>(n));
  size_t next = 0;
  for (auto _ : state) {
    std::memcpy(to[next].data(), from.data(), n);
    benchmark::ClobberMemory();
    next = (next + 1) % to.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy4MiB)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
