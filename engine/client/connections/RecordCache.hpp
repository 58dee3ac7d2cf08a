// Records of operations in flight (transfers, receives, sends), reused so that
// an operation allocates nothing once the engine has warmed up. Unlike
// Common::Cache, records are plain objects handed out by raw pointer (they
// travel through completion state without an allocation) and the pool is
// bounded: past MaxIdle idle records, one given back is freed.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace Kelvane::Client::Connections {

template <typename T> class RecordCache {
public:
    static constexpr std::size_t MaxIdle = 1024;

    RecordCache() { idle_.reserve(MaxIdle); }
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    T* Take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                T* record = idle_.back();
                idle_.pop_back();
                return record;
            }
        }
        return new T();
    }

    void Give(T* record) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < MaxIdle) {
                idle_.push_back(record);
                return;
            }
        }
        delete record;
    }

private:
    std::mutex mutex_;
    std::vector<T*> idle_;
};

} // namespace Kelvane::Client::Connections
