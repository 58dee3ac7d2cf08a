/*
 * Pins down two wrappers around tasks: RunSafe, which turns a failure into log lines and a task
 * that succeeds, and WithTimeout, which passes on the outcome of a task or fails with
 * TimeoutException when time or a token ends the wait first. The tests start a wrapper, wait for
 * the returned task under the common limit and then call Get, which yields the result or rethrows
 * the failure. Sources that are not completed stand in for slow work, so no test depends on real
 * work being slow.
 */
#include "platform/TaskExtensions.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Kelvane::Platform::CancellationTokenSource;
using Kelvane::Platform::RunTask;
using Kelvane::Platform::Task;
using Kelvane::Platform::TaskCompletionSource;
using Kelvane::Platform::TaskExtensions;
using Kelvane::Platform::TimeoutException;
using Kelvane::Testing::LogCapture;

namespace {
constexpr auto Limit = 20s; // hard bound of every wait below; never reached when all is well
}

TEST(TaskExtensionsTest, RunSafeLogsFailuresAndNeverFails) {
    LogCapture log;
    int ran = 0;
    // One after another: failures that happen at the same time may interleave their lines.
    const std::vector<std::function<Task<void>()>> starts = {
        [] { return TaskExtensions::RunSafe([] { throw std::runtime_error("plain 81c2 failure"); }); },
        [] {
            // Here the work returns a task of its own, and the failure happens inside that inner
            // task. RunSafe has to follow it to its end, or the exception would go unlogged.
            return TaskExtensions::RunSafe(
                [] { return RunTask([] { throw Kelvane::Platform::IOException("nested 81c3 failure"); }); });
        },
        [&] { return TaskExtensions::RunSafe([&] { ++ran; }); },
    };
    for (const auto& start : starts) {
        auto task = start();
        ASSERT_TRUE(task.WaitFor(Limit));
        EXPECT_FALSE(task.IsFaulted());
        EXPECT_NO_THROW(task.Get());
    }
    // Just the third start counts up, which shows that work without a failure is really run, and
    // run once.
    EXPECT_EQ(ran, 1);

    // "Task.RunSafe exception" comes right before the failure's full text.
    const auto lines = log.Lines();
    for (const std::string text :
         {"std::runtime_error: plain 81c2 failure", "Kelvane::Platform::IOException: nested 81c3 failure"}) {
        const int at = log.Find(text);
        // Find gives the index of the line, or -1 if there is none. Zero is refused too, because
        // the line before it is read next.
        ASSERT_GT(at, 0) << text;
        EXPECT_EQ(lines[at - 1], "Task.RunSafe exception");
    }
}

TEST(TaskExtensionsTest, WithTimeoutPassesOnWhatFinishesFirst) {
    auto value = TaskExtensions::WithTimeout(Task<int>::FromResult(42), 60000);
    ASSERT_TRUE(value.WaitFor(Limit));
    EXPECT_EQ(value.Get(), 42);

    auto failure = TaskExtensions::WithTimeout(
        RunTask([]() -> int { throw Kelvane::Platform::FormatException("bad answer"); }), 60000);
    ASSERT_TRUE(failure.WaitFor(Limit));
    EXPECT_THROW(failure.Get(), Kelvane::Platform::FormatException);

    // -1 means no time limit, so the wait can end through the task or the token alone.
    auto done = TaskExtensions::WithTimeout(Task<void>::Completed(), -1);
    ASSERT_TRUE(done.WaitFor(Limit));
    EXPECT_NO_THROW(done.Get());
}

TEST(TaskExtensionsTest, WithTimeoutFailsWithTimeoutAndLeavesTheTaskRunning) {
    TaskCompletionSource<std::string> slow;
    auto bounded = TaskExtensions::WithTimeout(slow.GetTask(), 10);
    ASSERT_TRUE(bounded.WaitFor(Limit));
    EXPECT_THROW(bounded.Get(), TimeoutException);

    // The awaited work goes on and may still finish; the bounded wait stays failed.
    EXPECT_TRUE(slow.TrySetResult("late"));
    EXPECT_EQ(slow.GetTask().Get(), "late");
    EXPECT_THROW(bounded.Get(), TimeoutException);
}

TEST(TaskExtensionsTest, CancelledTokenEndsTheWaitLikeATimeout) {
    TaskCompletionSource<int> never;
    CancellationTokenSource cancel;
    auto bounded = TaskExtensions::WithTimeout(never.GetTask(), -1, cancel.Token());
    // With no time limit and a source that never completes, nothing but the cancellation below can
    // end this wait.
    EXPECT_FALSE(bounded.IsCompleted());
    cancel.Cancel();
    ASSERT_TRUE(bounded.WaitFor(Limit));
    EXPECT_THROW(bounded.Get(), TimeoutException);

    // Already cancelled: ends at once.
    auto again = TaskExtensions::WithTimeout(never.GetTask(), 60000, cancel.Token());
    ASSERT_TRUE(again.WaitFor(Limit));
    EXPECT_THROW(again.Get(), TimeoutException);
}

TEST(TaskExtensionsTest, WithTimeoutRejectsBadArguments) {
    // Bad arguments are thrown by the call itself, not stored in the returned task. A
    // default-constructed task counts as null.
    EXPECT_THROW(TaskExtensions::WithTimeout(Task<int>(), 100), Kelvane::Platform::ArgumentNullException);
    try {
        // -1 is the lowest value accepted, so -2 is the first one out of range.
        TaskExtensions::WithTimeout(Task<int>::FromResult(1), -2);
        FAIL() << "expected ArgumentOutOfRangeException";
    } catch (const Kelvane::Platform::ArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.ParamName(), "milliseconds");
    }
}
