/*
 * Exercises tasks and the thread pool that runs them: results and failures travel from pool work
 * through a task to whoever waits, and continuations build new tasks from finished ones. A
 * completion source lets a test decide when a task ends. The pool tests cover ordered event
 * delivery and survival of throwing work. Checks made on other threads are brought back through
 * promises and atomics, and waits on them are bounded so that a hang shows up as a failure.
 */
#include "platform/Task.hpp"
#include "platform/ThreadPool.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Kelvane::Platform::RunTask;
using Kelvane::Platform::Task;
using Kelvane::Platform::TaskCompletionSource;
using Kelvane::Platform::ThreadPool;

namespace {
constexpr auto Limit = 20s; // hard bound of every wait below; never reached when all is well
}

TEST(TaskTest, RunTaskCarriesResultOrFailureFromThePool) {
    auto value = RunTask([] {
        EXPECT_TRUE(ThreadPool::IsWorkerThread());
        return std::string("done");
    });
    auto failing = RunTask([]() -> int { throw std::runtime_error("broken"); });

    ASSERT_TRUE(value.WaitFor(Limit));
    EXPECT_EQ(value.Get(), "done");
    EXPECT_FALSE(value.IsFaulted());

    ASSERT_TRUE(failing.WaitFor(Limit));
    EXPECT_TRUE(failing.IsFaulted());
    // Get rethrows the original exception type, so callers can catch what the work threw.
    EXPECT_THROW(failing.Get(), std::runtime_error);
    EXPECT_NE(failing.Exception(), nullptr);
}

TEST(TaskTest, FirstCompletionWinsAndContinuationsRunOnce) {
    TaskCompletionSource<int> source;
    auto task = source.GetTask();
    std::atomic<int> before{0};
    std::promise<int> seenBefore;
    // Registered while the task is still open, so it runs through the completion below. A second
    // run would show up in the counter, which is checked at the end of the test.
    task.OnCompleted([&](const Task<int>& done) {
        before.fetch_add(1);
        seenBefore.set_value(done.Get());
    });

    EXPECT_FALSE(task.IsCompleted());
    // The first completion settles the task. Later attempts, whether a result or an exception,
    // return false and change nothing, so both readers see 7.
    EXPECT_TRUE(source.TrySetResult(7));
    EXPECT_FALSE(source.TrySetResult(8));
    EXPECT_FALSE(source.TrySetException(std::make_exception_ptr(std::runtime_error("late"))));

    auto seen = seenBefore.get_future();
    ASSERT_EQ(seen.wait_for(Limit), std::future_status::ready);
    EXPECT_EQ(seen.get(), 7);

    // A continuation added after completion still runs, on the pool.
    auto doubled = task.ContinueWith([](const Task<int>& done) {
        EXPECT_TRUE(ThreadPool::IsWorkerThread());
        return done.Get() * 2;
    });
    ASSERT_TRUE(doubled.WaitFor(Limit));
    EXPECT_EQ(doubled.Get(), 14);
    EXPECT_EQ(before.load(), 1);
}

TEST(TaskTest, ContinuationFailureBecomesTheNewTasksFailure) {
    // The antecedent succeeded; the exception comes from the continuation and must end up in the
    // task that ContinueWith returned.
    auto next = Task<void>::Completed().ContinueWith(
        [](const Task<void>&) -> int { throw Kelvane::Platform::FormatException("bad continuation"); });
    ASSERT_TRUE(next.WaitFor(Limit));
    EXPECT_THROW(next.Get(), Kelvane::Platform::FormatException);
}

TEST(TaskTest, EmptyTaskRefusesToWait) {
    // A default-constructed task has no state behind it. Asking about it is allowed, but waiting
    // throws, as nothing could ever complete it.
    Task<int> empty;
    EXPECT_FALSE(empty.Valid());
    EXPECT_FALSE(empty.IsCompleted());
    EXPECT_THROW(empty.Wait(), Kelvane::Platform::InvalidOperationException);
}

TEST(TaskTest, DelayCompletes) {
    auto delay = Kelvane::Platform::Delay(1ms);
    EXPECT_TRUE(delay.WaitFor(Limit));
}

// Events posted from several threads: each thread's events arrive in its
// order, and no two handlers ever run at the same time.
TEST(ThreadPoolTest, EventStrandDeliversInOrderOneAtATime) {
    constexpr int Producers = 4;
    constexpr int PerProducer = 300;
    std::vector<std::vector<int>> seen(Producers);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> delivered{0};
    std::promise<void> all;

    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        // p is copied because the loop changes it while the threads run; the shared counters are
        // taken by reference.
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                ThreadPool::Instance().PostEvent([&, p, i] {
                    // fetch_add returns the old value, so anything but 0 means that another
                    // handler is inside at this moment.
                    if (inside.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    // Pushed without a lock: this relies on the strand running one handler at a
                    // time, the very rule under test.
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                    // 4 producers with 300 events each make 1200. Only the handler that sees 1199
                    // as the old count fulfils the promise, which may be set just once.
                    if (delivered.fetch_add(1) + 1 == Producers * PerProducer)
                        all.set_value();
                });
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    ASSERT_EQ(all.get_future().wait_for(Limit), std::future_status::ready);

    EXPECT_EQ(overlaps.load(), 0);
    for (const auto& events : seen) {
        ASSERT_EQ(events.size(), static_cast<std::size_t>(PerProducer));
        // Each producer posted 0 to 299 in turn, so position and value must agree. The order
        // between producers is left open.
        for (int i = 0; i < PerProducer; ++i)
            EXPECT_EQ(events[i], i);
    }
}

TEST(ThreadPoolTest, FailingWorkIsLoggedAndThePoolCarriesOn) {
    Kelvane::Testing::LogCapture log;
    ThreadPool::Instance().Post([] { throw std::runtime_error("work item 5f3a failed"); });
    ThreadPool::Instance().PostEvent([] { throw std::runtime_error("event 5f3b failed"); });
    EXPECT_TRUE(log.WaitFor("work item 5f3a failed"));
    EXPECT_TRUE(log.WaitFor("event 5f3b failed"));

    // Every worker still serves: as many blocking items as threads all start.
    const std::size_t threads = ThreadPool::Instance().ThreadCount();
    std::atomic<std::size_t> started{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> allStarted;
    for (std::size_t i = 0; i < threads; ++i) {
        // Each item holds its own copy of the shared future and blocks its worker. The last one
        // can therefore start only if every thread of the pool is still taking work.
        ThreadPool::Instance().Post([&, released] {
            if (started.fetch_add(1) + 1 == threads)
                allStarted.set_value();
            released.wait_for(Limit);
        });
    }
    const bool full = allStarted.get_future().wait_for(Limit) == std::future_status::ready;
    // Releases the workers before the result is checked, so they are freed even when the pool was
    // not full.
    release.set_value();
    EXPECT_TRUE(full);
}
