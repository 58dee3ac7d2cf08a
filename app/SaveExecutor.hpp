// The one place where the app's state files are written. Every save (the
// periodic save, a torrent's settings after an operation, the engine settings,
// the history, the remote settings cache) runs here, one at a time in the order
// it was submitted, so two writers of one file never interleave and a later
// save always lands after an earlier one.
//
// The executor is its own thread ("Save"): a save may wait on the engine loop
// and the disk loop, which worker-pool threads should not be tied up doing.
//
// Shutdown: BeginShutdown refuses every later submission that is not marked
// final (a failed Task), so a process that is ending starts no save it
// cannot finish; work already queued still runs.
#pragma once

#include "platform/Task.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Kelvane::GUI {

class SaveExecutor {
public:
    // The process's executor, made on first use and never destroyed.
    static SaveExecutor& Instance();

    SaveExecutor();
    // Runs what was queued, then joins the thread.
    ~SaveExecutor();
    SaveExecutor(const SaveExecutor&) = delete;
    SaveExecutor& operator=(const SaveExecutor&) = delete;

    // Queues the work; the task completes with its result or failure. After
    // BeginShutdown a non-final submission fails with InvalidOperationException
    // and the work does not run.
    Platform::Task<void> Submit(std::function<void()> work, bool final = false);
    template <typename R> Platform::Task<R> SubmitJob(std::function<R()> job, bool final = false);

    void BeginShutdown() { shuttingDown_.store(true); }
    bool ShuttingDown() const { return shuttingDown_.load(); }
    // True on the executor's own thread.
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::atomic<bool> shuttingDown_{false};
    std::thread thread_;
};

template <typename R> Platform::Task<R> SaveExecutor::SubmitJob(std::function<R()> job, bool final) {
    Platform::TaskCompletionSource<R> source;
    auto submitted = Submit(
        [source, job = std::move(job)] {
            try {
                source.TrySetResult(job());
            } catch (...) {
                source.TrySetException(std::current_exception());
            }
        },
        final);
    if (submitted.IsFaulted())
        source.TrySetException(submitted.Exception());
    return source.GetTask();
}

} // namespace Kelvane::GUI
