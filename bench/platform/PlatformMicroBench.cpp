// Costs of the platform primitives that hot paths lean on.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "platform/Queues.h"

namespace {

using namespace tavrin::platform;

// Fan-out and join of a parallel loop whose iterations do almost nothing.
void BM_ConcurrentPerformOverhead(benchmark::State& state) {
    const auto iterations = static_cast<size_t>(state.range(0));
    std::atomic<size_t> sum{0};
    for (auto _ : state) {
        concurrentPerform(iterations,
                          [&](size_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
    }
    benchmark::DoNotOptimize(sum.load());
}
BENCHMARK(BM_ConcurrentPerformOverhead)->Arg(8)->Arg(64)->Arg(1024)->UseRealTime();

// A round trip through a serial queue's thread.
void BM_SerialQueueSync(benchmark::State& state) {
    SerialQueue queue("bench");
    int value = 0;
    for (auto _ : state) queue.sync([&] { ++value; });
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_SerialQueueSync)->UseRealTime();

void BM_FormatByteCount(benchmark::State& state) {
    uint64_t bytes = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatByteCount(bytes));
        bytes = bytes * 7 + 13;
    }
}
BENCHMARK(BM_FormatByteCount);

void BM_UuidString(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(uuidString());
}
BENCHMARK(BM_UuidString);

}  // namespace

BENCHMARK_MAIN();
