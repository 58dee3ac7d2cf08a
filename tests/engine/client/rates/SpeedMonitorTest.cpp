#include "engine/client/rates/SpeedMonitor.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using Kelvane::Client::SpeedMonitor;
using namespace std::chrono_literals;

namespace {

// Drives a monitor on a clock of its own: each step adds bytes and ticks
// `elapsed` after the previous tick.
struct Step {
    std::int64_t bytes;
    std::chrono::milliseconds elapsed;
};

struct ManualMonitor {
    explicit ManualMonitor(int period) : monitor(period, now) {}
    int Run(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            monitor.AddDelta(step.bytes);
            now += step.elapsed;
            monitor.Tick(now);
        }
        return monitor.Rate();
    }
    SpeedMonitor::Clock::time_point now{};
    SpeedMonitor monitor;
};

} // namespace

TEST(SpeedMonitorTest, AveragesTheSamplesOfItsWindow) {
    ManualMonitor m(12);
    EXPECT_EQ(m.Run({{1000, 1000ms}, {2000, 1000ms}, {3000, 1000ms}}), 2000);
    EXPECT_EQ(m.monitor.Total(), 6000);

    // Twelve idle seconds push every earlier sample out of the ring.
    std::vector<Step> idle(11, Step{0, 1000ms});
    EXPECT_GT(m.Run(idle), 0);
    EXPECT_EQ(m.Run({{0, 1000ms}}), 0);
    EXPECT_EQ(m.monitor.Total(), 6000);
}

TEST(SpeedMonitorTest, SampleCases) {
    struct Case {
        const char* name;
        int period;
        std::vector<Step> steps;
        int rate;
    };
    const Case cases[] = {
        {"bytes per elapsed second", 12, {{3000, 1500ms}}, 2000},
        // A tick within 800 ms takes no sample but moves the tick time, so the
        // next sample divides all the bytes by the last interval only.
        {"early tick takes no sample", 12, {{1000, 500ms}, {0, 900ms}}, 1111},
        {"early tick alone", 12, {{1000, 800ms}}, 0},
        {"period 0 keeps one sample", 0, {{1000, 1000ms}, {3000, 1000ms}}, 3000},
        {"ring wraps", 2, {{1000, 1000ms}, {2000, 1000ms}, {6000, 1000ms}}, 4000},
        // Near 2 GB/s per sample: the sum of the window needs 64 bits.
        {"sum is 64-bit",
         3,
         {{2'000'000'000, 1000ms}, {2'000'000'000, 1000ms}, {2'000'000'000, 1000ms}},
         2'000'000'000},
        {"sample saturates", 1, {{5'000'000'000, 1000ms}}, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualMonitor m(c.period);
        EXPECT_EQ(m.Run(c.steps), c.rate);
    }
}

TEST(SpeedMonitorTest, ResetForgetsBytesAndSamples) {
    ManualMonitor m(12);
    m.Run({{10000, 1000ms}, {10000, 1000ms}});
    m.monitor.AddDelta(777); // not yet sampled
    m.monitor.Reset();
    EXPECT_EQ(m.monitor.Rate(), 0);
    EXPECT_EQ(m.monitor.Total(), 0);
    // The next sample stands alone: nothing of the old ring or the unsampled bytes.
    EXPECT_EQ(m.Run({{500, 1000ms}}), 500);
}

TEST(SpeedMonitorTest, NegativePeriodIsRefused) {
    try {
        SpeedMonitor monitor(-1);
        ADD_FAILURE();
    } catch (const Kelvane::Platform::ArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.ParamName(), "averagingPeriod");
    }
}
