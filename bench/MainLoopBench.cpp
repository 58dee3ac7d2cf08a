// Cost of handing work to a loop: a blocking round trip from another thread,
// a wait that runs inline on the loop itself, and a burst of queued tasks.
#include "engine/client/runtime/MainLoop.hpp"

#include <benchmark/benchmark.h>

#include <atomic>

using Kelvane::Client::MainLoop;

static void BM_MainLoopQueueWaitRoundTrip(benchmark::State& state) {
    MainLoop loop("bench");
    int counter = 0;
    for (auto _ : state)
        loop.QueueWaitTask([&] { ++counter; });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MainLoopQueueWaitRoundTrip);

static void BM_MainLoopInlineWait(benchmark::State& state) {
    MainLoop loop("bench");
    loop.QueueWaitTask([&] {
        int counter = 0;
        for (auto _ : state)
            loop.QueueWaitTask([&] { ++counter; });
        benchmark::DoNotOptimize(counter);
    });
}
BENCHMARK(BM_MainLoopInlineWait);

static void BM_MainLoopQueueTaskBurst(benchmark::State& state) {
    MainLoop loop("bench");
    std::atomic<int> counter{0};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            loop.QueueTask([&] { counter.fetch_add(1, std::memory_order_relaxed); });
        loop.QueueWaitTask([] {});
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MainLoopQueueTaskBurst);
