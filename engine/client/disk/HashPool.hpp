// The threads that hash torrent data for the disk manager: a hash check reads
// and hashes several pieces at once, one per thread, so a check is bounded by
// the cores and the page cache rather than by one core's SHA-1.
//
// Threads start on first use and grow to the largest count ever asked for;
// each waits on a semaphore while there is no work, so an idle pool
// costs nothing. Work runs in the order it was posted; a job that throws is
// logged and the thread goes on.
//
// Threads: any thread may post. Destroyed on one of its own threads (the last
// owner let go inside a job), the pool lets its threads end on their own
// instead of joining them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace Kelvane::Client {

class HashPool {
public:
    HashPool();
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    // The threads a setting of 0 means: one per core.
    static int DefaultThreads();
    // Starts threads until there are at least count (1 to 64; 0: the default).
    void EnsureThreads(int count);
    void Post(std::function<void()> job);
    // Ahead of everything posted so far.
    void PostFirst(std::function<void()> job);

    std::size_t ThreadCount() const;

private:
    void Add(std::function<void()> job, bool first);

    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Kelvane::Client
