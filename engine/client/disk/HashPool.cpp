#include "engine/client/disk/HashPool.hpp"

#include "platform/LogFailure.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace Kelvane::Client {

namespace {

constexpr int MaxThreads = 64;

} // namespace

struct HashPool::State {
    std::mutex lock;
    // One permit per job, and one per thread once stopping. A POSIX
    // semaphore: glibc's condition variable notify may wait until the thread
    // it woke before has run (under load that held the disk thread, which
    // posts the hash jobs of the blocks it writes), and libstdc++'s
    // counting_semaphore spins on sched_yield before it sleeps.
    struct Permits {
        sem_t semaphore;
        Permits() { ::sem_init(&semaphore, 0, 0); }
        ~Permits() { ::sem_destroy(&semaphore); }
        Permits(const Permits&) = delete;
        Permits& operator=(const Permits&) = delete;
        void Release(std::ptrdiff_t count = 1) {
            for (std::ptrdiff_t i = 0; i < count; ++i)
                ::sem_post(&semaphore);
        }
        void Acquire() {
            while (::sem_wait(&semaphore) != 0 && errno == EINTR) {
            }
        }
    } permits;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::atomic<int> started{0}; // threads.size(), read without the lock
    bool stopping = false;

    // The state, not the pool, is what a thread holds: a pool destroyed on
    // its own thread leaves the others something to wake up on.
    static void Run(const std::shared_ptr<State>& self) {
        pthread_setname_np(pthread_self(), "halvorn-hash");
        for (;;) {
            self->permits.Acquire();
            std::function<void()> job;
            {
                std::lock_guard guard(self->lock);
                if (self->jobs.empty())
                    return; // a stop permit: nothing is left to do
                job = std::move(self->jobs.front());
                self->jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                Platform::LogCurrentFailure("Hash job: ");
            }
        }
    }
};

HashPool::HashPool() : state_(std::make_shared<State>()) {}

HashPool::~HashPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        threads.swap(state_->threads);
    }
    state_->permits.Release(static_cast<std::ptrdiff_t>(threads.size()));
    const auto me = std::this_thread::get_id();
    for (auto& thread : threads) {
        if (thread.get_id() == me)
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
}

int HashPool::DefaultThreads() {
    // Asked once: each ask reads a sysfs file, and every posted hash asks.
    static const int threads =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, MaxThreads);
    return threads;
}

void HashPool::EnsureThreads(int count) {
    if (count <= 0)
        count = DefaultThreads();
    count = std::min(count, MaxThreads);
    // Every posted hash asks: once there are enough, without the lock.
    if (state_->started.load(std::memory_order_relaxed) >= count)
        return;
    std::lock_guard guard(state_->lock);
    if (state_->stopping)
        return;
    while (static_cast<int>(state_->threads.size()) < count)
        state_->threads.emplace_back([state = state_] { State::Run(state); });
    state_->started.store(static_cast<int>(state_->threads.size()), std::memory_order_relaxed);
}

void HashPool::Post(std::function<void()> job) {
    Add(std::move(job), false);
}

void HashPool::PostFirst(std::function<void()> job) {
    Add(std::move(job), true);
}

void HashPool::Add(std::function<void()> job, bool first) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->threads.empty() && !state_->stopping) {
            state_->threads.emplace_back([state = state_] { State::Run(state); });
            state_->started.store(1, std::memory_order_relaxed);
        }
        if (first)
            state_->jobs.push_front(std::move(job));
        else
            state_->jobs.push_back(std::move(job));
    }
    state_->permits.Release();
}

std::size_t HashPool::ThreadCount() const {
    std::lock_guard guard(state_->lock);
    return state_->threads.size();
}

} // namespace Kelvane::Client
