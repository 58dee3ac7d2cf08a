// Two helpers for background work. RunSafe runs fire-and-forget work on the
// worker pool and logs its failure at Critical instead of letting it escape.
// WithTimeout bounds a wait: the returned task has the given task's result,
// or fails with TimeoutException when the time (or a token) ends first; the
// given task is left running and is not observed any further.
#pragma once

#include "platform/CancellationToken.hpp"
#include "platform/Exceptions.hpp"
#include "platform/Task.hpp"

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

namespace Kelvane::Platform {

class TaskExtensions {
public:
    // Runs the work on the pool and, when it returns a Task, waits for that
    // task there. A failure is logged ("Task.RunSafe exception", then its full
    // text); the returned task always completes successfully.
    template <typename F> static Task<void> RunSafe(F work);

    // Milliseconds of -1 mean no time bound; below that is an argument error.
    template <typename T> static Task<T> WithTimeout(const Task<T>& task, int milliseconds);
    template <typename T>
    static Task<T> WithTimeout(const Task<T>& task, int milliseconds, const CancellationToken& token);

private:
    static void ReportRunSafeFailure(const std::exception_ptr& failure) noexcept;
};

template <typename F> Task<void> TaskExtensions::RunSafe(F work) {
    return RunTask([work = std::move(work)]() mutable noexcept {
        try {
            using R = std::invoke_result_t<F&>;
            if constexpr (Detail::IsTask<R>::value)
                work().Get();
            else
                work();
        } catch (...) {
            ReportRunSafeFailure(std::current_exception());
        }
    });
}

template <typename T> Task<T> TaskExtensions::WithTimeout(const Task<T>& task, int milliseconds) {
    return WithTimeout(task, milliseconds, CancellationToken());
}

template <typename T>
Task<T> TaskExtensions::WithTimeout(const Task<T>& task, int milliseconds, const CancellationToken& token) {
    if (!task.Valid())
        throw ArgumentNullException("task");
    if (milliseconds < -1)
        throw ArgumentOutOfRangeException("milliseconds");

    TaskCompletionSource<T> race;
    auto timedOut = [race] { race.TrySetException(std::make_exception_ptr(TimeoutException())); };
    Detail::PoolTimer timer;
    if (milliseconds >= 0)
        timer = Detail::PoolTimer::Start(std::chrono::milliseconds(milliseconds), timedOut);
    const auto registration = token.Register(timedOut);

    task.OnCompleted([race, timer, token, registration](const Task<T>& done) {
        timer.Cancel();
        token.Unregister(registration);
        if (auto failure = done.Exception()) {
            race.TrySetException(std::move(failure));
        } else if constexpr (std::is_void_v<T>) {
            race.TrySetResult();
        } else {
            race.TrySetResult(done.Get());
        }
    });
    return race.GetTask();
}

} // namespace Kelvane::Platform
