// The process's I/O pool: one asio::io_context run by a few threads (one by
// default: a single thread drives every socket, so a send and a receive on
// one socket never contend for its locks), made on first use and alive for
// the rest of the process. Socket,
// UDP and HTTP completions run here; they must not block for long and must
// hand any change of peer or torrent state to the engine's loop.
//
// Never wait on a platform operation from a pool thread: its completion needs
// a pool thread too. At exit the pool stops, before static objects go.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace Kelvane::Platform {

class IoPool {
public:
    static IoPool& Instance();

    // Sets the number of threads of the pool; only before its first use
    // (InvalidOperationException afterwards).
    static void Configure(std::size_t threadCount);

    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    asio::io_context& Context() { return context_; }

    // Runs the work on a pool thread; a failure it lets escape is logged at
    // Critical and goes no further.
    void Post(std::function<void()> work);

    std::size_t ThreadCount() const { return threads_.size(); }

    // True on the pool's own threads.
    static bool IsPoolThread();

private:
    explicit IoPool(std::size_t threadCount);
    ~IoPool() = default; // never runs: sockets held by statics may outlive main

    void Run() noexcept;
    void StopAtExit() noexcept;

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
    std::vector<std::thread> threads_;
};

} // namespace Kelvane::Platform
