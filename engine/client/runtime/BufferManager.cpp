/*
 * Serves each request from a pool picked by size. GetBuffer maps the size to a class; the three
 * message classes go through GetBufferOfType, which tops up a dry pool, while larger sizes go
 * straight to Take. Take pops an idle vector or makes a new one and wraps it in a PooledBuffer
 * that refers back to this manager. Return finds the pool again from the vector's size alone, so
 * storage must keep its exact class size while it is out.
 */
#include "engine/client/runtime/BufferManager.hpp"

#include "engine/client/runtime/Logger.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Kelvane::Client {

namespace {

// small, medium, large, then the massive powers of two 32 KiB .. 1 MiB.
constexpr std::size_t MassiveClasses = 6;
constexpr std::size_t ClassCount = 3 + MassiveClasses;
// 32768 shifted left by 5 is 1048576. Changing the number of classes or either end of the range
// without the others stops the build here.
static_assert(BufferManager::SmallestMassiveSize << (MassiveClasses - 1) ==
              BufferManager::LargestMassiveSize);

constexpr std::size_t SizeOfClass(std::size_t index) {
    switch (index) {
    case 0:
        return BufferManager::SmallMessageBufferSize;
    case 1:
        return BufferManager::MediumMessageBufferSize;
    case 2:
        return BufferManager::LargeMessageBufferSize;
    default:
        // Index 3 gives 32768 + 64 = 32832 bytes and index 8, the last, gives 1048576 + 64 =
        // 1048640.
        return (BufferManager::SmallestMassiveSize << (index - 3)) + BufferManager::MassiveSlack;
    }
}

// The class a request of this size is served from; ClassCount when the size
// is too large to pool.
std::size_t ClassOf(std::size_t minCapacity) {
    if (minCapacity <= BufferManager::SmallMessageBufferSize)
        return 0;
    if (minCapacity <= BufferManager::MediumMessageBufferSize)
        return 1;
    if (minCapacity <= BufferManager::LargeMessageBufferSize)
        return 2;
    // The sizes grow with the index, so the first fit is the smallest one: 65540 bytes is over
    // 32832 and gets class 4, with 65600.
    for (std::size_t index = 3; index < ClassCount; ++index)
        if (minCapacity <= SizeOfClass(index))
            return index;
    return ClassCount;
}

// The class whose buffers have exactly this size; ClassCount for none.
std::size_t ClassOfExactSize(std::size_t size) {
    // ClassOf rounds up, so the size has to be compared again: 3000 bytes maps to the large class,
    // but 16416 is not 3000 and the answer is ClassCount.
    const std::size_t index = ClassOf(size);
    return index < ClassCount && SizeOfClass(index) == size ? index : ClassCount;
}

// The pool of a pooled type; none for the massive type, which is never pooled.
std::optional<std::size_t> PoolIndex(BufferType type) {
    switch (type) {
    case BufferType::SmallMessageBuffer:
        return 0;
    case BufferType::MediumMessageBuffer:
        return 1;
    case BufferType::LargeMessageBuffer:
        return 2;
    default:
        return std::nullopt;
    }
}

const char* TypeName(BufferType type) {
    switch (type) {
    case BufferType::SmallMessageBuffer:
        return "SmallMessageBuffer";
    case BufferType::MediumMessageBuffer:
        return "MediumMessageBuffer";
    case BufferType::LargeMessageBuffer:
        return "LargeMessageBuffer";
    case BufferType::MassiveBuffer:
        return "MassiveBuffer";
    }
    return "Unknown";
}

} // namespace

// One lock, idle stack and limit per class, so requests of different classes do not wait for each
// other.
struct BufferManager::Pools {
    struct Pool {
        mutable std::mutex mutex;
        std::vector<std::vector<std::uint8_t>> idle;
        std::size_t limit = 0;
    };
    std::array<Pool, ClassCount> pools;

    Pools() {
        for (std::size_t index = 0; index < ClassCount; ++index) {
            // The stricter of the two bounds wins: small buffers stop at the count of 1024, large
            // ones at 4194304 / 16416 = 255 and the biggest massive class at 3. The floor of 1
            // lets every class keep a buffer even if a class size outgrew the byte bound.
            pools[index].limit = std::min(
                MaxIdlePerClass, std::max<std::size_t>(1, MaxIdleBytesPerClass / SizeOfClass(index)));
            // Room for every idle buffer up front: giving one back never allocates.
            pools[index].idle.reserve(pools[index].limit);
        }
    }
};

BufferManager::BufferManager() : pools_(std::make_unique<Pools>()) {}

BufferManager::~BufferManager() = default;

const std::shared_ptr<BufferManager>& BufferManager::Shared() {
    static const std::shared_ptr<BufferManager> manager = Create();
    return manager;
}

std::shared_ptr<BufferManager> BufferManager::Create() {
    // The constructor is private, so make_shared cannot be used. The manager must be owned by a
    // shared_ptr, or weak_from_this in Take would give its buffers an empty owner.
    std::shared_ptr<BufferManager> manager(new BufferManager());
    manager->AllocateBuffers(4, BufferType::LargeMessageBuffer);
    manager->AllocateBuffers(4, BufferType::MediumMessageBuffer);
    manager->AllocateBuffers(4, BufferType::SmallMessageBuffer);
    return manager;
}

std::size_t BufferManager::ClassSize(std::size_t minCapacity) noexcept {
    const std::size_t index = ClassOf(minCapacity);
    return index < ClassCount ? SizeOfClass(index) : minCapacity;
}

void BufferManager::GetBuffer(PooledBuffer& buffer, std::size_t minCapacity) {
    if (!buffer.Empty())
        throw Common::TorrentException(
            "The old Buffer should have been recovered before getting a new buffer");
    const std::size_t index = ClassOf(minCapacity);
    // Classes 0 to 2 have the same numbers as the first three BufferType values, which is what
    // makes the cast valid; keep both orders in step.
    if (index <= 2)
        return GetBufferOfType(buffer, static_cast<BufferType>(index));
    Take(buffer, index, minCapacity);
}

void BufferManager::Take(PooledBuffer& buffer, std::size_t index, std::size_t minCapacity) {
    std::vector<std::uint8_t> storage;
    if (index < ClassCount) {
        auto& pool = pools_->pools[index];
        // Held for the pop only: a new buffer is allocated and zeroed after the lock is gone.
        std::lock_guard lock(pool.mutex);
        if (!pool.idle.empty()) {
            storage = std::move(pool.idle.back());
            pool.idle.pop_back();
        }
    }
    // No pooled vector has size zero, so empty storage means that the pool was dry or the size is
    // beyond the classes.
    if (storage.empty()) {
        // A fresh vector is value-initialised, so a new buffer holds zeros.
        storage.resize(index < ClassCount ? SizeOfClass(index) : std::max<std::size_t>(minCapacity, 1));
    }
    // The buffer holds the manager weakly, so buffers still in use do not keep the pools alive.
    buffer = PooledBuffer(weak_from_this(), std::move(storage));
}

PooledBuffer BufferManager::GetBuffer(std::size_t minCapacity) {
    PooledBuffer buffer;
    GetBuffer(buffer, minCapacity);
    return buffer;
}

void BufferManager::GetBufferOfType(PooledBuffer& buffer, BufferType type) {
    if (!buffer.Empty())
        throw Common::TorrentException(
            "The old Buffer should have been recovered before getting a new buffer");
    const auto pooled = PoolIndex(type);
    if (!pooled)
        throw Common::TorrentException("You cannot directly request a massive buffer");
    const std::size_t index = *pooled;
    auto& pool = pools_->pools[index];
    bool empty;
    {
        // Released before the refill because AllocateBuffers takes the same non-recursive mutex.
        // Other threads may drain the pool again before Take runs; Take then makes a buffer
        // itself.
        std::lock_guard lock(pool.mutex);
        empty = pool.idle.empty();
    }
    // Refilled outside the lock: allocating logs.
    if (empty)
        AllocateBuffers(5, type);
    Take(buffer, index, SizeOfClass(index));
}

void BufferManager::FreeBuffer(PooledBuffer& buffer) {
    if (buffer.Empty())
        return;
    // An owner that no longer exists locks to null, so such a buffer is refused as well.
    auto owner = buffer.owner_.lock();
    if (owner.get() != this)
        throw Common::TorrentException("That buffer wasn't created by this manager");
    buffer.Release();
}

void BufferManager::AllocateBuffers(int number, BufferType type) {
    const auto pooled = PoolIndex(type);
    if (!pooled)
        throw Platform::ArgumentException("Unsupported BufferType detected", "type");
    const std::size_t index = *pooled;
    // Logs the number asked for; the pool may keep fewer.
    Logger::Log(nullptr, "BufferManager - Allocating {0} buffers of type {1}", number, TypeName(type));
    if (number <= 0)
        return;
    // Built before locking, so the allocations do not hold up other users of the class.
    std::vector<std::vector<std::uint8_t>> made;
    made.reserve(static_cast<std::size_t>(number));
    for (int i = 0; i < number; ++i)
        made.emplace_back(SizeOfClass(index));
    auto& pool = pools_->pools[index];
    std::lock_guard lock(pool.mutex);
    for (auto& storage : made) {
        // A large pool holding 253 of its 255 takes two of five new buffers. The rest are freed
        // with made, which was declared before the lock and so is destroyed after the unlock.
        if (pool.idle.size() >= pool.limit)
            break;
        pool.idle.push_back(std::move(storage));
    }
}

std::size_t BufferManager::IdleCount(std::size_t minCapacity) const {
    const std::size_t index = ClassOf(minCapacity);
    if (index >= ClassCount)
        return 0;
    auto& pool = pools_->pools[index];
    // The count is only a snapshot: other threads may change it as soon as the lock is released.
    std::lock_guard lock(pool.mutex);
    return pool.idle.size();
}

void BufferManager::Return(std::vector<std::uint8_t> storage) noexcept {
    const std::size_t index = ClassOfExactSize(storage.size());
    if (index >= ClassCount)
        return; // not a pooled size: freed here
    auto& pool = pools_->pools[index];
    std::lock_guard lock(pool.mutex);
    // Within the reserved room, so this never allocates; a full pool lets the
    // bytes be freed when storage goes.
    if (pool.idle.size() < pool.limit)
        pool.idle.push_back(std::move(storage));
}

} // namespace Kelvane::Client
