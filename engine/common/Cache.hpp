// A pool of reusable records for work the engine creates at a high rate (loop
// tasks, disk requests, network records): after warm-up, taking and giving
// back allocate nothing. The pool is first-in first-out, unbounded and never
// shrinks. A Cache has no lock of its own; a pool reached from several threads
// is wrapped in a SynchronizedCache (see Synchronize).
#pragma once

#include "engine/common/ICacheable.hpp"

#include <concepts>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

namespace Kelvane::Common {

template <typename T>
requires std::derived_from<T, ICacheable> && std::default_initializable<T>
class SynchronizedCache;

template <typename T>
requires std::derived_from<T, ICacheable> && std::default_initializable<T>
class Cache : public std::enable_shared_from_this<Cache<T>> {
public:
    explicit Cache(bool autoCreate) : autoCreate_(autoCreate) {}
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The oldest record given back; when none is left, a new one if this pool
    // creates them, else null.
    std::shared_ptr<T> Dequeue() {
        if (!pool_.empty()) {
            auto item = std::move(pool_.front());
            pool_.pop_front();
            return item;
        }
        return autoCreate_ ? std::make_shared<T>() : nullptr;
    }

    // Resets the record and keeps it for the next taker. A null record is
    // ignored: the pool must never hand out nothing while it creates records.
    void Enqueue(std::shared_ptr<T> item) {
        if (!item)
            return;
        item->Initialise();
        pool_.push_back(std::move(item));
    }

    // A thread-safe front over this pool; the pool must be owned by a shared_ptr.
    std::shared_ptr<SynchronizedCache<T>> Synchronize() {
        return std::make_shared<SynchronizedCache<T>>(this->shared_from_this());
    }

    bool AutoCreate() const { return autoCreate_; }
    std::size_t Count() const { return pool_.size(); }

private:
    friend class SynchronizedCache<T>;

    const bool autoCreate_;
    std::deque<std::shared_ptr<T>> pool_;
    // Taken only by SynchronizedCache, so every front over one pool shares it.
    std::mutex syncRoot_;
};

} // namespace Kelvane::Common

#include "engine/common/SynchronizedCache.hpp"
