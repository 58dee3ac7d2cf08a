#include "platform/IoPool.hpp"

#include "platform/Exceptions.hpp"
#include "platform/LogFailure.hpp"
#include "platform/SocketError.hpp"

#include <asio/post.hpp>

#include <asio/error.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <openssl/crypto.h>
#include <pthread.h>

namespace Kelvane::Platform {

namespace {

thread_local bool onPoolThread = false;

std::mutex configureMutex;
std::size_t configuredThreads = 1;
bool created = false;

// Pool threads still inside run(); the exit hook waits for them. Never
// destroyed: a thread may still be leaving after the hook gave up waiting.
struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};
Running& running = *new Running();

} // namespace

IoPool& IoPool::Instance() {
    // Never destroyed: sockets owned by static objects may outlive main; the
    // threads are stopped at exit instead.
    static IoPool* const pool = [] {
        std::lock_guard lock(configureMutex);
        created = true;
        return new IoPool(configuredThreads);
    }();
    return *pool;
}

void IoPool::Configure(std::size_t threadCount) {
    std::lock_guard lock(configureMutex);
    if (created)
        throw InvalidOperationException("The I/O pool is already running");
    if (threadCount == 0)
        throw ArgumentOutOfRangeException("threadCount");
    configuredThreads = threadCount;
}

IoPool::IoPool(std::size_t threadCount) : keepAlive_(asio::make_work_guard(context_)) {
    // A peer that closes its end must never end the process: sends use
    // MSG_NOSIGNAL, and anything else that writes to a dead socket is covered
    // here.
    std::signal(SIGPIPE, SIG_IGN);

    // At exit the pool stops before static objects are destroyed: a late
    // completion (a socket closed by a destructor, say) would otherwise meet
    // destroyed error categories. Those made here, before the hook is
    // registered, are destroyed only after it has run.
    asio::error::get_system_category();
    asio::error::get_netdb_category();
    asio::error::get_addrinfo_category();
    asio::error::get_misc_category();
    SocketErrorCategory();
    // OpenSSL cleans up in an exit hook of its own; initialised first, its
    // hook runs after ours, so no pool thread is still using it by then.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { Instance().StopAtExit(); });

    threads_.reserve(threadCount);
    {
        std::lock_guard lock(running.mutex);
        running.count = threadCount;
    }
    for (std::size_t i = 0; i < threadCount; ++i)
        threads_.emplace_back([this] { Run(); });
}

void IoPool::Run() noexcept {
    onPoolThread = true;
    pthread_setname_np(pthread_self(), "halvorn-io");
    for (;;) {
        try {
            context_.run();
            break;
        } catch (...) {
            // The platform's own handlers catch everything; this guards
            // handlers that other code binds to Context().
            LogCurrentFailure("IoPool unhandled exception: ");
        }
    }
    // Free this thread's OpenSSL state (random generator, digests of the
    // encryption handshake) before the exit hook may let OpenSSL clean up.
    OPENSSL_thread_stop();
    std::lock_guard lock(running.mutex);
    --running.count;
    running.changed.notify_all();
}

void IoPool::StopAtExit() noexcept {
    context_.stop();
    // A handler may be stuck waiting for something that exit has ended; the
    // wait is bounded so that exit never hangs. exit() called from a pool
    // thread does not wait for that thread.
    const std::size_t self = IsPoolThread() ? 1 : 0;
    std::unique_lock lock(running.mutex);
    running.changed.wait_for(lock, std::chrono::seconds(2), [&] { return running.count <= self; });
}

bool IoPool::IsPoolThread() {
    return onPoolThread;
}

void IoPool::Post(std::function<void()> work) {
    asio::post(context_, [work = std::move(work)] {
        try {
            if (work)
                work();
        } catch (...) {
            LogCurrentFailure("IoPool work item exception: ");
        }
    });
}

} // namespace Kelvane::Platform
