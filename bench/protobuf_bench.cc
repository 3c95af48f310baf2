// Costs of the per-call protocol-buffer work: decoding a request, encoding a
// reply, and reflecting a bound record. A counting allocator reports the
// heap allocations per operation: only the record's text and the output
// buffer may allocate (short texts fit the string's inline storage, so the
// common case allocates nothing).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "gen/helloworld.pb.h"
#include "lib/protobuf/codec.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs body per iteration and reports allocations per operation.
template <typename Body>
void CountingLoop(benchmark::State& state, Body body) {
  uint64_t before = allocations.load();
  for (auto _ : state) body();
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_DecodeRequest(benchmark::State& state) {
  const std::string wire = "\x0a" + std::string(1, static_cast<char>(state.range(0))) + std::string(state.range(0), 'w');
  CountingLoop(state, [&] {
    helloworld::HelloRequest req{};
    auto err = protobuf::Unmarshal(Bytes(wire), ProtoReflect(&req));
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(req.Name.data());
  });
}
BENCHMARK(BM_DecodeRequest)->Arg(5)->Arg(100);

void BM_EncodeReply(benchmark::State& state) {
  const std::string name(state.range(0), 'w');
  CountingLoop(state, [&] {
    helloworld::HelloReply rep{};
    rep.Message = "Hello ";
    rep.Message += name;
    std::string out;
    auto err = protobuf::Marshal(ProtoReflect(&rep), out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_EncodeReply)->Arg(5)->Arg(100);

void BM_ProtoReflectBound(benchmark::State& state) {
  helloworld::HelloRequest req{};
  (void)ProtoReflect(&req);
  CountingLoop(state, [&] {
    helloworld::HelloRequest* p = &req;
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(ProtoReflect(p));
  });
}
BENCHMARK(BM_ProtoReflectBound);

}  // namespace

BENCHMARK_MAIN();
