// A work loop: one dedicated thread running its own asio::io_context, which
// executes queued work one piece at a time, so that everything a loop owns is
// touched by one thread and needs no further locking. Any thread may hand a
// loop work and wait for it (QueueWaitTask, QueueWaitJob) or not (QueueTask);
// QueueTimeout repeats a function on the loop at a fixed interval.
//
// The process has three loops, made on first use and never destroyed:
// EngineLoop() "Client Engine Loop" (all engine and torrent state),
// DiskIOLoop() "Disk IO" (file access) and DhtLoop() "DhtLoop".
//
// Blocking waits go one way only, from shallower to deeper: app and pool
// threads may wait on any loop, the engine loop on the disk and DHT loops,
// and those on none. A wait on the loop one is already on runs inline. A
// thread check guards the order, since a wait back up the order can deadlock.
//
// Thread checks (HALVORN_ASSERT_LOOP, the wait order) are on in debug builds
// and in the sanitizer build (HALVORN_CHECK_THREADS), so the tests check every
// path they run; a failed one names the entry point and the loop it needed,
// and ends the process.
#pragma once

#include "engine/common/ICacheable.hpp"
#include "engine/common/SynchronizedCache.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// Standard headers come first: asio picks its handler allocator from macros
// they define, and every translation unit must pick the same one.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#if defined(HALVORN_CHECK_THREADS) || !defined(NDEBUG)
#define HALVORN_THREAD_CHECKS 1
// Ends the process unless the calling thread runs the given loop.
#define HALVORN_ASSERT_LOOP(loop) (loop).AssertInLoop()
#else
#define HALVORN_THREAD_CHECKS 0
#define HALVORN_ASSERT_LOOP(loop) ((void)0)
#endif

namespace Kelvane::Client {

// Where a loop check was called from. clang before 15 (Debian's, which builds
// the fuzz targets) lacks the builtin that std::source_location needs; the
// older builtins give the same three facts.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
};
#endif

using MainLoopTask = std::function<void()>;
template <typename R> using MainLoopJob = std::function<R()>;
// Returns true to keep the timer running.
using TimedTask = std::function<bool()>;

class MainLoop {
public:
    // Depth in the order of blocking waits: a loop may wait only on a deeper one.
    enum class Rank { Engine = 1, Service = 2 };

    explicit MainLoop(std::string name, Rank rank = Rank::Service);
    // Runs the work already queued, ends the timers and joins the thread. Never
    // destroy a loop from its own work, nor while another thread still uses it.
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    static MainLoop& EngineLoop();
    static MainLoop& DiskIOLoop();
    static MainLoop& DhtLoop();

    // The loop the calling thread runs, or null.
    static MainLoop* Current();
    // Whether a thread on loop `from` (null: no loop) may block on loop `to`.
    static bool MayWait(const MainLoop* from, const MainLoop& to);

    const std::string& Name() const { return name_; }
    Rank GetRank() const { return rank_; }
    bool IsInLoop() const { return Current() == this; }
    // Ends the process, naming the caller and the loop, unless the calling
    // thread runs this loop. Through HALVORN_ASSERT_LOOP, which checked builds
    // keep and others drop.
    void AssertInLoop(SourceLocation where = SourceLocation::current()) const;

    // Runs the task on the loop and returns when it has run: inline when called
    // on the loop, else queued while the caller blocks. A failure of the task
    // is thrown here as TorrentException "Exception in mainloop" carrying it.
    void QueueWaitTask(MainLoopTask task);

    // The same for a function; returns its result.
    template <typename F> auto QueueWaitJob(F job) -> std::decay_t<std::invoke_result_t<F&>>;

    // Queues the task and returns at once, also when called on the loop itself.
    // A failure of the task is logged and otherwise dropped.
    void QueueTask(MainLoopTask task);

    // Runs the function on the loop every interval, the first time one interval
    // from now, until it returns false or throws (then the failure is logged at
    // Critical). Each due time is stepped from the previous one, so a timer held
    // up by other work runs its missed due times at once to catch up.
    void QueueTimeout(std::chrono::steady_clock::duration interval, TimedTask task);

    // While a batch lives, what its thread queues on the target loop with
    // QueueTask is held back and handed over as one task when the batch ends,
    // in the order it was queued; a failure of one part is logged and the
    // others still run. A burst of completions (a pass of the disk queue, the
    // blocks of one socket read) then costs the target one wake-up instead of
    // one each. A batch nested in another for the same loop joins the outer.
    // Only for work that nothing on this thread waits for before the batch ends.
    class Batch {
    public:
        explicit Batch(MainLoop& target);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        friend class MainLoop;
        MainLoop& target_;
        Batch* outer_;
        bool joined_;
        std::vector<MainLoopTask> held_;
    };

    // A pooled record of one piece of work. Exactly one of action and timed
    // function is set while it is queued; the wait handle survives reuse.
    class DelegateTask : public Common::ICacheable {
    public:
        DelegateTask(); // out of line, so the pool sees a complete type here
        void Initialise() override;

        // Runs the work, catching and logging any failure into storedException,
        // then signals the wait handle.
        void Execute();

        void Reset();
        void Wait();

        bool isBlocking = false;
        MainLoopTask action;
        TimedTask timedFunction;
        bool timedResult = false;
        std::exception_ptr storedException;

    private:
        void Signal();

        std::mutex mutex_;
        std::condition_variable signalled_;
        bool isSignalled_ = false;
    };

private:
    struct Timer;

    void Run();
    void QueueWait(const std::shared_ptr<DelegateTask>& task);
    void Queue(std::shared_ptr<DelegateTask> task);
    void GiveBack(std::shared_ptr<DelegateTask> task);
    void Arm(const std::shared_ptr<Timer>& timer);
    void OnTimer(const std::shared_ptr<Timer>& timer, bool cancelled);
    void EndTimer(const std::shared_ptr<Timer>& timer);

    const std::string name_;
    const Rank rank_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
    std::shared_ptr<Common::SynchronizedCache<DelegateTask>> taskCache_;
    std::vector<std::shared_ptr<Timer>> timers_; // loop thread only
    std::atomic<bool> closing_{false};
    std::thread worker_;
};

template <typename F> auto MainLoop::QueueWaitJob(F job) -> std::decay_t<std::invoke_result_t<F&>> {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    if constexpr (std::is_void_v<R>) {
        QueueWaitTask(MainLoopTask(std::move(job)));
    } else {
        std::optional<R> result;
        QueueWaitTask([&result, &job] { result.emplace(job()); });
        return std::move(*result);
    }
}

} // namespace Kelvane::Client
