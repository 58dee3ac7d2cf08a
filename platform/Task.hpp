// A task is the shared result of work run on the worker pool (ThreadPool): a
// std::shared_future underneath, plus continuations that run on the pool once
// the result is in. TaskCompletionSource is the promise side, for results that
// some other code (a socket handler, a timer, a loop) delivers. RunTask starts
// work on the pool; Delay is a task that completes after a time.
//
// Copies of a Task share one result; waiting, Get and continuations may be
// used from any thread. There is no std::async anywhere: every task runs on
// the pool or is completed by its source.
#pragma once

#include "platform/Exceptions.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Kelvane::Platform {

template <typename T = void> class Task;
template <typename T = void> class TaskCompletionSource;

namespace Detail {

// Runs the work on the worker pool (defined with the pool, so that this header
// does not pull in asio).
void PostToPool(std::function<void()> work);

// A one-shot timer on the worker pool; Cancel stops it from firing if it has
// not fired yet. An empty PoolTimer does nothing.
class PoolTimer {
public:
    PoolTimer() = default;
    static PoolTimer Start(std::chrono::milliseconds due, std::function<void()> onDue);
    void Cancel() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

template <typename T> struct TaskState {
    std::promise<T> promise;
    std::shared_future<T> future = promise.get_future().share();
    std::mutex mutex;
    bool claimed = false;  // a result or a failure has been chosen
    bool finished = false; // ... and is visible through the future
    std::exception_ptr failure;
    // Kept without the task itself, so that a task that never completes
    // does not own itself through its continuations.
    std::vector<std::function<void(const Task<T>&)>> continuations;

    bool Claim(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (claimed)
            return false;
        claimed = true;
        failure = std::move(error);
        return true;
    }
};

template <typename T> struct IsTask : std::false_type {};
template <typename T> struct IsTask<Task<T>> : std::true_type {};

} // namespace Detail

template <typename T> class Task {
public:
    using ResultType = T;

    // An empty task: no work behind it (Valid() is false).
    Task() = default;

    template <typename U = T>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&>) static Task FromResult(U&& value);
    static Task Completed() requires std::is_void_v<T>;
    static Task FromException(std::exception_ptr failure);

    bool Valid() const { return state_ != nullptr; }
    bool IsCompleted() const {
        return state_ && state_->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    bool IsFaulted() const { return IsCompleted() && state_->failure != nullptr; }

    // The failure once the task has completed with one; null otherwise.
    std::exception_ptr Exception() const { return IsCompleted() ? state_->failure : nullptr; }

    void Wait() const { State().future.wait(); }

    // False when the time ran out first.
    template <typename Rep, typename Period> bool WaitFor(std::chrono::duration<Rep, Period> time) const {
        return State().future.wait_for(time) == std::future_status::ready;
    }

    // Waits, then returns the result or rethrows the failure.
    decltype(auto) Get() const { return State().future.get(); }

    const std::shared_future<T>& Future() const { return State().future; }

    // Calls the function with this task on the worker pool once it has
    // completed (at once, on the pool, when it already has).
    void OnCompleted(std::function<void(const Task&)> continuation) const;

    // A task of the continuation's result; a failure of the continuation is
    // the new task's failure.
    template <typename F>
    auto ContinueWith(F continuation) const -> Task<std::invoke_result_t<F&, const Task&>>;

private:
    friend class TaskCompletionSource<T>;
    explicit Task(std::shared_ptr<Detail::TaskState<T>> state) : state_(std::move(state)) {}

    Detail::TaskState<T>& State() const {
        if (!state_)
            throw InvalidOperationException("The task has no work behind it");
        return *state_;
    }

    std::shared_ptr<Detail::TaskState<T>> state_;
};

// The promise side of a Task. The first TrySet... wins; later ones return
// false, which is what lets a result race a timer. Copies share one task.
template <typename T> class TaskCompletionSource {
public:
    TaskCompletionSource() : state_(std::make_shared<Detail::TaskState<T>>()) {}

    Platform::Task<T> GetTask() const { return Platform::Task<T>(state_); }

    template <typename U = T>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&>) bool TrySetResult(U&& value) const {
        if (!state_->Claim(nullptr))
            return false;
        state_->promise.set_value(std::forward<U>(value));
        Finish();
        return true;
    }

    bool TrySetResult() const requires std::is_void_v<T> {
        if (!state_->Claim(nullptr))
            return false;
        state_->promise.set_value();
        Finish();
        return true;
    }

    bool TrySetException(std::exception_ptr failure) const {
        if (!failure)
            throw ArgumentNullException("failure");
        if (!state_->Claim(failure))
            return false;
        state_->promise.set_exception(std::move(failure));
        Finish();
        return true;
    }

private:
    // Continuations go to the pool, never run here: the completing thread may
    // be a loop or a socket handler in the middle of its own work.
    void Finish() const {
        std::vector<std::function<void(const Platform::Task<T>&)>> ready;
        {
            std::lock_guard lock(state_->mutex);
            state_->finished = true;
            ready.swap(state_->continuations);
        }
        for (auto& continuation : ready)
            Detail::PostToPool(
                [task = GetTask(), continuation = std::move(continuation)] { continuation(task); });
    }

    std::shared_ptr<Detail::TaskState<T>> state_;
};

template <typename T> template <typename U>
requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&>) Task<T> Task<T>::FromResult(U&& value) {
    TaskCompletionSource<T> source;
    source.TrySetResult(std::forward<U>(value));
    return source.GetTask();
}

template <typename T> Task<T> Task<T>::Completed() requires std::is_void_v<T> {
    TaskCompletionSource<T> source;
    source.TrySetResult();
    return source.GetTask();
}

template <typename T> Task<T> Task<T>::FromException(std::exception_ptr failure) {
    TaskCompletionSource<T> source;
    source.TrySetException(std::move(failure));
    return source.GetTask();
}

template <typename T> void Task<T>::OnCompleted(std::function<void(const Task&)> continuation) const {
    auto& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (!state.finished) {
            state.continuations.push_back(std::move(continuation));
            return;
        }
    }
    Detail::PostToPool([task = *this, continuation = std::move(continuation)] { continuation(task); });
}

template <typename T>
template <typename F>
auto Task<T>::ContinueWith(F continuation) const -> Task<std::invoke_result_t<F&, const Task&>> {
    using R = std::invoke_result_t<F&, const Task&>;
    TaskCompletionSource<R> next;
    OnCompleted([next, continuation = std::move(continuation)](const Task& done) mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                continuation(done);
                next.TrySetResult();
            } else {
                next.TrySetResult(continuation(done));
            }
        } catch (...) {
            next.TrySetException(std::current_exception());
        }
    });
    return next.GetTask();
}

// Runs the function on the worker pool; its result or failure is the task's.
// The function must be copyable (the pool keeps work in std::function).
template <typename F> auto RunTask(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    TaskCompletionSource<R> source;
    Detail::PostToPool([source, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                source.TrySetResult();
            } else {
                source.TrySetResult(work());
            }
        } catch (...) {
            source.TrySetException(std::current_exception());
        }
    });
    return source.GetTask();
}

// Completes after the time has passed (a timer on the pool, no thread waits).
Task<void> Delay(std::chrono::milliseconds time);

} // namespace Kelvane::Platform
