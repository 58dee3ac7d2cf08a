// A byte buffer lent by the BufferManager, with exactly one owner: it can be
// moved but not copied, and it goes back to its pool exactly once, when its
// owner lets go of it (destruction, Release, or being overwritten by a move).
// A default-made buffer is empty: the "no buffer" state that every buffer
// variable holds when it holds nothing.
//
// Its size is its size class (256, 2048, 16416 bytes, ...), not the size
// asked for: the caller uses the first n bytes it needs (First).
#pragma once

#include "platform/Exceptions.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Kelvane::Client {

class BufferManager;

class PooledBuffer {
public:
    PooledBuffer() noexcept = default;
    PooledBuffer(PooledBuffer&& other) noexcept;
    // Gives back the buffer this one held, then takes other's.
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer();

    bool Empty() const noexcept { return storage_.empty(); }
    std::size_t Size() const noexcept { return storage_.size(); }
    std::uint8_t* Data() noexcept { return storage_.data(); }
    const std::uint8_t* Data() const noexcept { return storage_.data(); }
    std::span<std::uint8_t> Span() noexcept { return storage_; }
    std::span<const std::uint8_t> Span() const noexcept { return storage_; }

    // The first count bytes; more than Size() is an ArgumentOutOfRangeException "count".
    std::span<std::uint8_t> First(std::size_t count) {
        if (count > storage_.size())
            throw Platform::ArgumentOutOfRangeException("count");
        return std::span<std::uint8_t>(storage_).first(count);
    }
    std::span<const std::uint8_t> First(std::size_t count) const {
        if (count > storage_.size())
            throw Platform::ArgumentOutOfRangeException("count");
        return std::span<const std::uint8_t>(storage_).first(count);
    }

    // Gives the buffer back now; the handle is empty afterwards.
    void Release() noexcept;

private:
    friend class BufferManager;
    PooledBuffer(std::weak_ptr<BufferManager> owner, std::vector<std::uint8_t> storage) noexcept;

    // A pool that is gone (program end) simply lets the bytes be freed.
    std::weak_ptr<BufferManager> owner_;
    std::vector<std::uint8_t> storage_;
};

} // namespace Kelvane::Client
