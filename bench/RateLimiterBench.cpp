// Cost of asking a limiter, which every socket call and disk request does:
// a single limiter, and a torrent's group of [pause, torrent, engine group].
#include "engine/client/rates/DiskWriterLimiter.hpp"
#include "engine/client/rates/PauseLimiter.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"

#include <benchmark/benchmark.h>

#include <climits>
#include <memory>

using namespace Kelvane::Client;

namespace {

// A limit high enough that the budget outlasts the benchmark's iterations.
constexpr int HugeRate = INT_MAX / 2;

void BM_RateLimiterTryProcess(benchmark::State& state) {
    static RateLimiter limiter;
    if (state.thread_index() == 0)
        limiter.UpdateChunks(HugeRate, 0);
    for (auto _ : state) {
        if (limiter.Chunks() < 1000)
            limiter.UpdateChunks(HugeRate, 0);
        benchmark::DoNotOptimize(limiter.TryProcess(1));
    }
}
BENCHMARK(BM_RateLimiterTryProcess)->ThreadRange(1, 4)->UseRealTime();

void BM_TorrentGroupTryProcess(benchmark::State& state) {
    static auto global = std::make_shared<RateLimiter>();
    static auto torrentLimiter = std::make_shared<RateLimiter>();
    static RateLimiterGroup torrent{
        std::make_shared<PauseLimiter>([] { return false; }), torrentLimiter,
        std::make_shared<RateLimiterGroup>(std::initializer_list<std::shared_ptr<IRateLimiter>>{
            std::make_shared<DiskWriterLimiter>([] { return std::size_t{0}; }), global})};
    if (state.thread_index() == 0) {
        global->UpdateChunks(HugeRate, 0);
        torrentLimiter->UpdateChunks(HugeRate, 0);
    }
    for (auto _ : state) {
        if (global->Chunks() < 1000 || torrentLimiter->Chunks() < 1000) {
            global->UpdateChunks(HugeRate, 0);
            torrentLimiter->UpdateChunks(HugeRate, 0);
        }
        benchmark::DoNotOptimize(torrent.TryProcess(1));
    }
}
BENCHMARK(BM_TorrentGroupTryProcess)->ThreadRange(1, 4)->UseRealTime();

} // namespace
