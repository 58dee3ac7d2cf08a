/*
 * Checks the loops that run queued work one task at a time on a thread of their own. Work arrives
 * as plain tasks, as waits that block the caller and bring back a result or a wrapped failure, or
 * as timers that repeat until they return false or throw. Gates hold a loop still so that work
 * piles up in a known order, and captured log entries show failures that have no waiter. Since
 * waits block, the tests also fix which loop may wait on which.
 */
#include "engine/client/runtime/MainLoop.hpp"

#include "engine/common/Exceptions.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Kelvane::Client::MainLoop;
using Kelvane::Common::TorrentException;
using Kelvane::Testing::LogCapture;

namespace {

constexpr auto Limit = 20s; // hard bound of every wait below; never reached when all is well

// Blocks a loop until released, so a test can pile work up behind it.
class Gate {
public:
    // Returns once the loop is inside the blocking task, so whatever is queued next lines up
    // behind it. A gate works once, because its promises cannot be set twice.
    void Block(MainLoop& loop) {
        loop.QueueTask([this] {
            entered_.set_value();
            // The bounded wait lets the loop go on even if a failed assertion skips Release.
            released_.wait_for(Limit);
        });
        entered_.get_future().wait_for(Limit);
    }
    void Release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    // Taken from release_ during construction, so it must be declared after it.
    std::shared_future<void> released_ = release_.get_future().share();
};

// Asks the condition on the calling thread about once per millisecond, and at least once. False
// means the limit passed.
bool WaitUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + Limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(MainLoopTest, NamedLoopsRunWorkOnTheirOwnThreadAndNestedWaitsRunInline) {
    struct Case {
        MainLoop& loop;
        const char* name;
    };
    const Case cases[] = {{MainLoop::EngineLoop(), "Client Engine Loop"},
                          {MainLoop::DiskIOLoop(), "Disk IO"},
                          {MainLoop::DhtLoop(), "DhtLoop"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.loop.Name(), c.name);
        std::vector<std::string> steps;
        std::thread::id outerThread;
        // The nested waits come from the loop's own thread. If they were queued, the loop would
        // wait for work that cannot start until the current task ends; run inline, "inner" falls
        // between the two outer steps.
        c.loop.QueueWaitTask([&] {
            outerThread = std::this_thread::get_id();
            EXPECT_EQ(MainLoop::Current(), &c.loop);
            steps.push_back("outer begins");
            c.loop.QueueWaitTask([&] {
                EXPECT_EQ(std::this_thread::get_id(), outerThread);
                steps.push_back("inner");
            });
            const int job = c.loop.QueueWaitJob([] { return 5; });
            steps.push_back("outer ends " + std::to_string(job));
        });
        EXPECT_NE(outerThread, std::this_thread::get_id()) << c.name;
        EXPECT_EQ(steps, (std::vector<std::string>{"outer begins", "inner", "outer ends 5"})) << c.name;
    }
    // The accessor returns the same loop on each call, while the test's own thread belongs to
    // none.
    EXPECT_EQ(&MainLoop::EngineLoop(), &cases[0].loop);
    EXPECT_EQ(MainLoop::Current(), nullptr);

    // The engine loop may wait on the disk loop from inside its own work.
    const std::string fromDisk = MainLoop::EngineLoop().QueueWaitJob(
        [] { return MainLoop::DiskIOLoop().QueueWaitJob([] { return MainLoop::Current()->Name(); }); });
    EXPECT_EQ(fromDisk, "Disk IO");
}

TEST(MainLoopTest, FailedWaitIsWrappedWithItsCauseAndTheLoopCarriesOn) {
    MainLoop loop("failing");
    LogCapture log;
    try {
        // The return type is spelled out because a lambda that only throws would otherwise return
        // void and give the job no result type.
        loop.QueueWaitJob([]() -> int { throw Kelvane::Platform::FormatException("job 4e1 failed"); });
        FAIL() << "expected TorrentException";
    } catch (const TorrentException& e) {
        EXPECT_STREQ(e.what(), "Exception in mainloop");
        ASSERT_NE(e.InnerException(), nullptr);
        try {
            // Rethrowing the stored pointer shows that the original exception type survived the
            // trip between threads.
            std::rethrow_exception(e.InnerException());
        } catch (const Kelvane::Platform::FormatException& inner) {
            EXPECT_STREQ(inner.what(), "job 4e1 failed");
        } catch (...) {
            ADD_FAILURE() << "inner exception of the wrong type";
        }
    }
    // The loop's thread outlived the failure and still returns results.
    EXPECT_EQ(loop.QueueWaitJob([] { return std::string("next"); }), "next");

    // Inline on the loop, too: the inner failure reaches the outer task.
    bool caughtInside = false;
    // The outer task catches the wrapped failure itself, so its own wait ends normally.
    loop.QueueWaitTask([&] {
        try {
            loop.QueueWaitTask([] { throw std::runtime_error("inline 4e2 failed"); });
        } catch (const TorrentException&) {
            caughtInside = true;
        }
    });
    EXPECT_TRUE(caughtInside);

    // Find gives the index of the entry, or -1 if there is none. The two entries behind it belong
    // to the same failure, and their number is checked before they are read.
    const int logged =
        log.Find("MainLoopException\nMessage:job 4e1 failed\nBody:Kelvane::Platform::FormatException");
    ASSERT_GE(logged, 0);
    const auto lines = log.Lines();
    ASSERT_GT(lines.size(), static_cast<std::size_t>(logged + 2));
    EXPECT_EQ(lines[logged + 1], "t.StoredException in QueueWait(DelegateTask t):");
    EXPECT_EQ(lines[logged + 2], "Kelvane::Platform::FormatException: job 4e1 failed");
}

TEST(MainLoopTest, QueueTaskAlwaysQueuesAndSurvivesFailures) {
    MainLoop loop("queued");
    LogCapture log;
    std::mutex mutex;
    std::vector<int> order;
    auto note = [&](int step) {
        std::lock_guard lock(mutex);
        order.push_back(step);
    };
    loop.QueueTask([&] {
        loop.QueueTask([&] { note(3); }); // runs after this task, not inside it
        note(1);
        throw std::runtime_error("task 7d0 failed");
    });
    loop.QueueTask([&] { note(2); });
    loop.QueueWaitTask([] {}); // 1 and 2 have run
    loop.QueueWaitTask([] {}); // and so has 3, queued behind the first wait
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // No caller waits for this task, so its failure appears in the log alone, without the
    // stored-exception entry that a failed wait adds.
    EXPECT_GE(log.Find("MainLoopException\nMessage:task 7d0 failed"), 0);
    EXPECT_EQ(log.Find("t.StoredException"), -1);
}

TEST(MainLoopTest, ABatchHandsItsTasksOverTogetherWhenItEnds) {
    MainLoop loop("batched");
    MainLoop other("other");
    LogCapture log;
    std::mutex mutex;
    std::vector<int> order;
    auto note = [&](int step) {
        std::lock_guard lock(mutex);
        order.push_back(step);
    };
    {
        // While the batch lives, tasks this thread queues on the loop are held back. Its
        // destructor at the end of the scope hands them over.
        MainLoop::Batch batch(loop);
        loop.QueueTask([&] { note(1); });
        {
            MainLoop::Batch nested(loop); // joins the outer batch
            // The end of the nested batch must not release anything yet. When this task later
            // throws, the one queued after it still has to run.
            loop.QueueTask([&] { throw std::runtime_error("part 5e1 failed"); });
        }
        loop.QueueTask([&] { note(2); });
        other.QueueTask([&] { note(10); }); // another loop's work is not held
        // Returns after the task queued before it, so 10 is certain to be in the list.
        other.QueueWaitTask([] {});
        loop.QueueWaitTask([] {}); // waits are never held back
        EXPECT_EQ(order, (std::vector<int>{10})) << "nothing of the batch has run yet";
    }
    // Queued after the batch has been handed over, so it has to run behind all of the batch's
    // tasks.
    loop.QueueTask([&] { note(3); });
    loop.QueueWaitTask([] {});
    EXPECT_EQ(order, (std::vector<int>{10, 1, 2, 3}));
    EXPECT_GE(log.Find("MainLoopException\nMessage:part 5e1 failed"), 0);
}

TEST(MainLoopTest, TasksFromManyThreadsRunOneAtATimeInQueueOrder) {
    MainLoop loop("busy");
    constexpr int Producers = 4;
    constexpr int PerProducer = 250;
    std::vector<std::vector<int>> seen(Producers);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                // Copies p and i because the task may run after the loop iteration that made it
                // has ended.
                auto work = [&, p, i] {
                    // fetch_add returns the value before the increment; anything but 0 means
                    // another task was still inside.
                    if (inside.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    // The lists need no lock as long as the loop runs its tasks one by one, and
                    // the final wait comes before the test reads them.
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                };
                // Tasks 0, 10, 20 and so on block their producer, which gives 25 waits among its
                // 250 tasks.
                if (i % 10 == 0)
                    loop.QueueWaitTask(work); // mixed with waits from other threads
                else
                    loop.QueueTask(work);
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    loop.QueueWaitTask([] {});
    EXPECT_EQ(overlaps.load(), 0);
    // Order is promised per producer only; how the four streams interleave is left open.
    for (const auto& events : seen) {
        ASSERT_EQ(events.size(), static_cast<std::size_t>(PerProducer));
        for (int i = 0; i < PerProducer; ++i)
            EXPECT_EQ(events[i], i);
    }
}

TEST(MainLoopTest, TimerEndsWhenItsFunctionReturnsFalseOrThrows) {
    MainLoop loop("timers");
    LogCapture log;
    std::atomic<int> stopping{0};
    std::atomic<int> throwing{0};
    std::atomic<int> offLoop{0};
    std::atomic<int> witness{0};
    loop.QueueTimeout(1ms, [&] {
        if (!loop.IsInLoop())
            offLoop.fetch_add(1);
        // The old value plus one is the number of this run: runs 1 to 5 return true, and run 6
        // compares 6 < 6 and ends the timer.
        return stopping.fetch_add(1) + 1 < 6; // true five times, then false
    });
    loop.QueueTimeout(1ms, [&]() -> bool {
        throwing.fetch_add(1);
        throw std::runtime_error("timer 2b9 failed");
    });
    ASSERT_TRUE(WaitUntil([&] { return stopping.load() >= 6 && throwing.load() >= 1; }));

    // Another timer of the same loop runs many more times; the ended ones stay ended.
    loop.QueueTimeout(1ms, [&] { return witness.fetch_add(1) + 1 < 30; });
    // Thirty runs of a third timer give the ended ones ample time to fire again if they were still
    // scheduled.
    ASSERT_TRUE(WaitUntil([&] { return witness.load() >= 30; }));
    loop.QueueWaitTask([] {});
    // Exact counts, not lower bounds: one extra run would mean that an ended timer was still
    // scheduled.
    EXPECT_EQ(stopping.load(), 6);
    EXPECT_EQ(throwing.load(), 1);
    EXPECT_EQ(offLoop.load(), 0);
    EXPECT_GE(log.Find("MainLoopException\nMessage:timer 2b9 failed"), 0);
}

// A timer held up past several due times runs the missed ones at once and then
// keeps its schedule, each due time one interval after the previous one. The
// test counts runs against the due times: none can come before its due time,
// and the missed ones must all come before the next one is due.
TEST(MainLoopTest, DelayedTimerCatchesUpFromItsPreviousDueTime) {
    constexpr auto Interval = 200ms;
    enum class Delay { OtherWork, OwnRun };
    for (const Delay delay : {Delay::OtherWork, Delay::OwnRun}) {
        Gate gate; // outlives the loop, whose work refers to it
        MainLoop loop("catch-up");
        // Blocks before the timer is registered, so not even its first run can get through in
        // time.
        if (delay == Delay::OtherWork)
            gate.Block(loop);

        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> runs;
        // Read before the timer is queued, so the computed due times are never later than the real
        // ones and no run can seem to come early.
        const auto registered =
            std::chrono::steady_clock::now(); // the first due time is at least this + Interval
        loop.QueueTimeout(Interval, [&] {
            std::unique_lock lock(mutex);
            runs.push_back(std::chrono::steady_clock::now());
            const auto count = runs.size();
            // Unlocks before the long sleep, or the polling thread would be stuck on the mutex
            // during it.
            lock.unlock();
            if (delay == Delay::OwnRun && count == 1)
                std::this_thread::sleep_until(registered + Interval * 4.5); // held past due times 2, 3 and 4
            return count < 7;
        });
        if (delay == Delay::OtherWork) {
            // 4.5 intervals are 900 ms, midway between the fourth due time at 800 ms and the fifth
            // at 1000 ms. That leaves 100 ms for the missed runs.
            std::this_thread::sleep_until(registered + Interval * 4.5); // due times 1 to 4 pass unserved
            gate.Release();
        }
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(mutex);
            return runs.size() >= 7;
        }));
        // Lets the seventh run return completely before the mutex and the list it refers to are
        // destroyed, which happens before the loop itself goes.
        loop.QueueWaitTask([] {});

        std::lock_guard lock(mutex);
        EXPECT_EQ(runs.size(), 7u);
        const auto fifthDue = registered + Interval * 5;
        // Four runs belong to the due times at 200, 400, 600 and 800 ms. A timer that counted its
        // interval anew from 900 ms would next run at 1100 ms and fall short.
        const auto beforeFifthDue =
            std::count_if(runs.begin(), runs.end(), [&](auto at) { return at < fifthDue; });
        EXPECT_EQ(beforeFifthDue, 4) << (delay == Delay::OtherWork ? "blocked by other work"
                                                                   : "slow own run");
    }
}

TEST(MainLoopTest, WaitsGoOneWayDownTheLoopOrder) {
    MainLoop& engine = MainLoop::EngineLoop();
    MainLoop& disk = MainLoop::DiskIOLoop();
    MainLoop& dht = MainLoop::DhtLoop();
    struct Case {
        const MainLoop* from;
        const MainLoop& to;
        bool allowed;
    };
    // A null source stands for a thread of no loop. A loop may wait on itself because that runs
    // inline, but the disk and DHT loops may wait neither on the engine nor on each other: two
    // loops waiting on one another would never finish.
    const Case cases[] = {
        {nullptr, engine, true}, {nullptr, disk, true}, {&engine, disk, true},  {&engine, dht, true},
        {&engine, engine, true}, {&disk, disk, true},   {&disk, engine, false}, {&dht, engine, false},
        {&disk, dht, false},     {&dht, disk, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MainLoop::MayWait(c.from, c.to), c.allowed)
            << (c.from ? c.from->Name() : "no loop") << " -> " << c.to.Name();
}

#if HALVORN_THREAD_CHECKS
TEST(MainLoopDeathTest, WaitingBackUpTheOrderIsCaught) {
    // This style runs the test anew in a fresh process instead of continuing after a fork, which
    // matters because loop threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MainLoop::DiskIOLoop().QueueWaitTask([] { MainLoop::EngineLoop().QueueWaitTask([] {}); }),
                 "blocking waits go from the engine loop to deeper loops only");
}

TEST(MainLoopDeathTest, WorkOffItsLoopIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // First shows that the check stays silent on the right loop; the two deaths below cover a
    // thread of no loop and a wrong loop.
    MainLoop::EngineLoop().QueueWaitTask([] { HALVORN_ASSERT_LOOP(MainLoop::EngineLoop()); });
    EXPECT_DEATH(HALVORN_ASSERT_LOOP(MainLoop::EngineLoop()),
                 "must run on \"Client Engine Loop\", ran on a thread of no loop");
    EXPECT_DEATH(MainLoop::DiskIOLoop().QueueWaitTask([] { HALVORN_ASSERT_LOOP(MainLoop::EngineLoop()); }),
                 "must run on \"Client Engine Loop\", ran on \"Disk IO\"");
}
#endif

TEST(MainLoopTest, DestroyingALoopRunsQueuedWorkAndEndsItsTimers) {
    std::atomic<int> ran{0};
    std::atomic<int> ticks{0};
    {
        Gate gate; // outlives the loop, whose work refers to it
        MainLoop loop("short-lived");
        // With the loop held, the timer and all ten tasks are still waiting when the gate opens
        // and destruction begins right after.
        gate.Block(loop);
        loop.QueueTimeout(1ms, [&] {
            ticks.fetch_add(1);
            return true; // would run for ever
        });
        // Destruction must run these before it ends, while the timer, which would go on for ever,
        // must not keep it from ending.
        for (int i = 0; i < 10; ++i)
            loop.QueueTask([&] { ran.fetch_add(1); });
        gate.Release();
    }
    EXPECT_EQ(ran.load(), 10);
    // Five intervals of the 1 ms timer pass without a new tick, so nothing runs after the
    // destructor has returned.
    const int after = ticks.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ticks.load(), after);
}
