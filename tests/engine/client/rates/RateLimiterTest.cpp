#include "engine/client/rates/RateLimiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

using Kelvane::Client::RateLimiter;

TEST(RateLimiterTest, ZeroMaxRateIsUnlimitedAndKeepsTheBudget) {
    RateLimiter limiter;
    EXPECT_TRUE(limiter.Unlimited());
    EXPECT_TRUE(limiter.TryProcess(INT_MAX));

    // A negative limit drives the budget below zero: even an empty request is refused.
    limiter.UpdateChunks(-21600, 0);
    EXPECT_FALSE(limiter.Unlimited());
    ASSERT_LT(limiter.Chunks(), 0);
    EXPECT_FALSE(limiter.TryProcess(0));

    const int budget = limiter.Chunks();
    limiter.UpdateChunks(0, 123456);
    EXPECT_TRUE(limiter.Unlimited());
    EXPECT_TRUE(limiter.TryProcess(1000));
    EXPECT_EQ(limiter.Chunks(), budget); // granting while unlimited takes nothing
}

struct RefillStep {
    int maxRate;
    int actualRate;
    bool drainAfter; // take the whole budget before the next refill
};

struct RefillCase {
    const char* name;
    std::vector<RefillStep> steps;
    int expectedChunks;
};

class RateLimiterRefillTest : public testing::TestWithParam<RefillCase> {};

TEST_P(RateLimiterRefillTest, BudgetAfterRefills) {
    RateLimiter limiter;
    for (const auto& step : GetParam().steps) {
        limiter.UpdateChunks(step.maxRate, step.actualRate);
        if (step.drainAfter) {
            ASSERT_TRUE(limiter.TryProcess(limiter.Chunks()));
        }
    }
    EXPECT_FALSE(limiter.Unlimited());
    EXPECT_EQ(limiter.Chunks(), GetParam().expectedChunks);
}

// target = maxRate * 1.05; refill = (target + 0.4 (target - actual) + 0.6 saved) / 2160,
// clamped to [target / 2160 / 2, target * 1.2 / 2160].
INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimiterRefillTest,
    testing::Values(
        // 22680 + 9072 = 31752 -> 14 chunks, above the ceiling of 12.6.
        RefillCase{"FirstRefillClampedToCeiling", {{21600, 0, false}}, 12},
        RefillCase{"CeilingHoldsAcrossIdleSeconds", {{21600, 0, false}, {21600, 0, false}}, 12},
        // A rate far above the target pulls the refill negative; the floor keeps half a second.
        RefillCase{"OvershootFallsToFloor", {{21600, 100000, false}}, 5},
        // Two seconds over the target: the saved error deepens the correction.
        RefillCase{"FeedbackAfterOvershoot",
                   {{216000, 0, true}, {216000, 400000, true}, {216000, 400000, false}},
                   52},
        RefillCase{"UnderTargetRefillsFromEmpty", {{216000, 0, true}, {216000, 100000, false}}, 126},
        // 1 KB/s: the divisions alone would leave 0 chunks for ever.
        RefillCase{"TinyLimitStillMoves", {{1024, 0, false}, {1024, 0, true}, {1024, 5000, false}}, 1},
        // Near the 32-bit limits, with a measured total truncated to a negative value.
        RefillCase{"ExtremesDoNotOverflow", {{INT_MAX, INT_MIN, false}}, 1252698}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimiterTest, TryProcessTakesExactlyWhatTheBudgetHolds) {
    RateLimiter limiter;
    limiter.UpdateChunks(21600, 0);
    ASSERT_EQ(limiter.Chunks(), 12);
    EXPECT_TRUE(limiter.TryProcess(5));
    EXPECT_FALSE(limiter.TryProcess(8)); // a refusal takes nothing
    EXPECT_EQ(limiter.Chunks(), 7);
    EXPECT_TRUE(limiter.TryProcess(7));
    EXPECT_TRUE(limiter.TryProcess(0)); // small disk requests ask for 0 chunks
    EXPECT_FALSE(limiter.TryProcess(1));
    EXPECT_TRUE(limiter.TryProcess(-5)); // a negative request never refills
    EXPECT_EQ(limiter.Chunks(), 0);
}

TEST(RateLimiterTest, ConcurrentTransfersNeverSpendMoreThanTheBudget) {
    RateLimiter limiter;
    limiter.UpdateChunks(216000, 0);
    const int budget = limiter.Chunks();
    ASSERT_EQ(budget, 126);

    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (limiter.TryProcess(1))
                    ++granted;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(granted.load(), budget);
    EXPECT_EQ(limiter.Chunks(), 0);
}
