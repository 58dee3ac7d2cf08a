#include "platform/ThreadPool.hpp"

#include "platform/ExceptionExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <pthread.h>

namespace Kelvane::Platform {

namespace {

thread_local bool onWorkerThread = false;

// Work on the pool may block (a tracker request waiting on its time bound, a
// save waiting on the engine loop), so the pool is wider than the machine:
// a few blocked items must not starve the rest.
std::size_t WorkerCount() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores * 2, 8, 64);
}

} // namespace

ThreadPool& ThreadPool::Instance() {
    // Deliberately never destroyed: loops, timers and detached tasks may still
    // post here while the process's static objects are torn down.
    static ThreadPool* const pool = new ThreadPool();
    return *pool;
}

ThreadPool::ThreadPool()
    : keepAlive_(asio::make_work_guard(context_)), eventStrand_(asio::make_strand(context_)) {
    const std::size_t count = WorkerCount();
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            onWorkerThread = true;
            pthread_setname_np(pthread_self(), "halvorn-pool");
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (...) {
                    // Handlers posted through Post and PostEvent cannot throw;
                    // this only guards handlers that other code binds to Context().
                    Framework::Log::VidavOvudaDirovo::Log.Critical(
                        "ThreadPool unhandled exception: " +
                        ExceptionExtensions::GetFullText(std::current_exception()));
                }
            }
        });
    }
}

bool ThreadPool::IsWorkerThread() {
    return onWorkerThread;
}

void ThreadPool::RunGuarded(const std::function<void()>& work, const char* where) noexcept {
    try {
        if (work)
            work();
    } catch (...) {
        try {
            Framework::Log::VidavOvudaDirovo::Log.Critical(
                std::string(where) +
                " exception: " + ExceptionExtensions::GetFullText(std::current_exception()));
        } catch (...) {
            // Out of memory while reporting: nothing sensible is left to do.
        }
    }
}

void ThreadPool::Post(std::function<void()> work) {
    asio::post(context_, [work = std::move(work)] { RunGuarded(work, "ThreadPool work item"); });
}

void ThreadPool::PostEvent(std::function<void()> raise) {
    asio::post(eventStrand_, [raise = std::move(raise)] { RunGuarded(raise, "ThreadPool event"); });
}

} // namespace Kelvane::Platform
