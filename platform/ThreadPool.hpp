// The process's worker pool: a fixed set of threads over one asio::io_context,
// made on first use and alive for the rest of the process. Tasks (Task.hpp),
// fire-and-forget work and the time bounds of waits run here, so none of them
// ever needs a thread of its own.
//
// Engine events are raised on work items of this pool through PostEvent: one
// strand over the pool delivers them one at a time, in the order they were
// posted, so a handler never sees a later event before an earlier one.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// Standard headers come first: asio picks its handler allocator from macros
// they define, and every translation unit must pick the same one.
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace Kelvane::Platform {

class ThreadPool {
public:
    static ThreadPool& Instance();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs the work on some worker thread. A failure it lets escape is logged
    // at Critical; it never reaches the pool.
    void Post(std::function<void()> work);

    // Runs the work on the event strand: after every event posted before it,
    // and never at the same time as another one.
    void PostEvent(std::function<void()> raise);

    // For timers and I/O objects whose handlers belong on the pool.
    asio::io_context& Context() { return context_; }

    std::size_t ThreadCount() const { return threads_.size(); }

    // True on the pool's own threads.
    static bool IsWorkerThread();

private:
    ThreadPool();
    ~ThreadPool() = default; // never runs: the pool outlives every user

    static void RunGuarded(const std::function<void()>& work, const char* where) noexcept;

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
    asio::strand<asio::io_context::executor_type> eventStrand_;
    std::vector<std::thread> threads_;
};

} // namespace Kelvane::Platform
