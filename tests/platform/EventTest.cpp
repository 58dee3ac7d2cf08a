/*
 * Exercises subscribing, raising and unsubscribing, first with handlers that remove subscriptions
 * while being raised, then from four threads at once.
 */
#include "platform/Event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Kelvane::Platform::Event;

TEST(EventTest, RaisesInSubscriptionOrderAndSkipsUnsubscribed) {
    Event<int> event;
    std::vector<int> seen;
    auto first = event.Subscribe([&](int v) { seen.push_back(v * 10 + 1); });
    // Declared ahead of the handler, which captures it by reference and reads the value assigned
    // after Subscribe returns.
    Event<int>::Token second = 0;
    second = event.Subscribe([&](int v) {
        seen.push_back(v * 10 + 2);
        event.Unsubscribe(second); // a handler may leave while being raised
    });
    event.Subscribe([&](int v) {
        seen.push_back(v * 10 + 3);
        event.Unsubscribe(first); // removing an earlier one affects the next raise only
    });
    event.Raise(1);
    event.Raise(2);
    // Raise(1) still reaches all three handlers, giving 11, 12 and 13; Raise(2) finds only the
    // third.
    EXPECT_EQ(seen, (std::vector<int>{11, 12, 13, 23}));
    EXPECT_FALSE(event.Unsubscribe(second));
    EXPECT_EQ(event.Count(), 1u);
}

TEST(EventTest, ConcurrentSubscribeAndRaise) {
    Event<> event;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto token = event.Subscribe([&] { ++calls; });
                event.Raise();
                event.Unsubscribe(token);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(event.Empty());
    // Each of the 4 * 200 passes raises while its own handler is subscribed, so 800 is the
    // minimum; handlers of other threads may add more.
    EXPECT_GE(calls.load(), 800);
}
