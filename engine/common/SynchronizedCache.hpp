// A Cache that several threads may share: each Dequeue and Enqueue runs under
// the wrapped pool's lock, and no lock is held while a taker uses its record,
// so a record taken out belongs to its taker until given back.
#pragma once

#include "engine/common/Cache.hpp"
#include "platform/Exceptions.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace Kelvane::Common {

template <typename T>
requires std::derived_from<T, ICacheable> && std::default_initializable<T>
class SynchronizedCache {
public:
    explicit SynchronizedCache(std::shared_ptr<Cache<T>> cache) : cache_(std::move(cache)) {
        if (!cache_)
            throw Platform::ArgumentNullException("cache");
    }

    std::shared_ptr<T> Dequeue() {
        std::lock_guard lock(cache_->syncRoot_);
        return cache_->Dequeue();
    }

    void Enqueue(std::shared_ptr<T> item) {
        std::lock_guard lock(cache_->syncRoot_);
        cache_->Enqueue(std::move(item));
    }

    std::size_t Count() const {
        std::lock_guard lock(cache_->syncRoot_);
        return cache_->Count();
    }

private:
    std::shared_ptr<Cache<T>> cache_;
};

} // namespace Kelvane::Common
