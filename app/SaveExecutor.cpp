/*
 * Runs submitted work on one thread in the order it came and hands each caller a task for the
 * outcome. Submit wraps the work so that its result or exception completes that task, and Run
 * takes entries from the queue until it is told to stop and nothing is left. Work that waits here
 * for a task it queued itself would block forever, as no other thread runs the queue.
 */
#include "app/SaveExecutor.hpp"

#include "platform/Exceptions.hpp"
#include "platform/LogFailure.hpp"

#include <pthread.h>

namespace Kelvane::GUI {

SaveExecutor& SaveExecutor::Instance() {
    // Never destroyed: a save may still be queued while statics are torn down.
    static SaveExecutor* instance = new SaveExecutor();
    return *instance;
}

SaveExecutor::SaveExecutor() : thread_([this] { Run(); }) {}

SaveExecutor::~SaveExecutor() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that Run cannot miss the wake-up between testing its condition
        // and going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

Platform::Task<void> SaveExecutor::Submit(std::function<void()> work, bool final) {
    if (shuttingDown_.load() && !final)
        return Platform::Task<void>::FromException(std::make_exception_ptr(
            Platform::InvalidOperationException("The process is ending: no further saves are started")));
    Platform::TaskCompletionSource<void> source;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back([source, work = std::move(work)] {
            try {
                work();
                source.TrySetResult();
            } catch (...) {
                source.TrySetException(std::current_exception());
            }
        });
    }
    wake_.notify_one();
    return source.GetTask();
}

void SaveExecutor::Run() {
    ::pthread_setname_np(::pthread_self(), "Save");
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // An empty queue after the wait means stop_ is set; entries still queued at that point
            // run first.
            if (queue_.empty())
                return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            // Runs without the lock, so the work may call Submit itself.
            next();
        } catch (...) {
            Platform::LogCurrentFailure("Save executor: ");
        }
    }
}

} // namespace Kelvane::GUI
