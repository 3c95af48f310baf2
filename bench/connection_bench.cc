// The steady-state unary call through the connection core: HEADERS + DATA
// in, HEADERS + DATA + HEADERS out, on a connection whose HPACK tables are
// warm. Reports the time per call and the heap allocations per call. Also
// the time of one memcpy of 4 MiB: the yardstick for the CPU that bench/run.sh
// measures for a 4 MiB request and its reply, which pass over the bytes a
// handful of times (socket reads, message assembly, decoding, the UTF-8
// check, the reply, its encoding, its frames, socket writes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/http2/connection.h"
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

void BM_UnaryCall(benchmark::State& state) {
  Greeter handler;
  http2::Connection conn(handler, {});
  const auto now = http2::Clock::now();
  conn.Start(now);
  std::string hello(http2::kClientPreface);
  http2::AppendFrameHeader(hello, 0, http2::FrameType::kSettings, 0, 0);
  // A connection window that lasts the whole run, so that every reply goes
  // out at once rather than piling up behind flow control.
  http2::AppendWindowUpdate(hello, 0, http2::kMaxWindowSize - http2::kDefaultWindowSize);
  conn.Receive({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, now);
  conn.ConsumeOutput(conn.Output().size());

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
