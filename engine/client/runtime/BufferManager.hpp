// Pools of reusable byte buffers, shared by the whole engine (message framing,
// piece data, disk reads and hashing): BufferManager::Shared() (also
// ClientEngine::BufferManager()). Buffers
// come in size classes; a request gets a buffer of the smallest class that
// holds it, as a PooledBuffer that returns itself.
//
//   small 256 | medium 2048 | large 16416 (a 16 KiB block and its header)
//   massive: a power of two from 32 KiB to 1 MiB, plus 64 bytes of slack, so
//            that the largest frame a peer may send (64 KiB + 4) fits one class
//   above that: made for the request and freed on return, never pooled
//
// Each class keeps at most MaxIdlePerClass idle buffers and at most
// MaxIdleBytesPerClass bytes of them; more returned ones are freed, so the
// pools are bounded however large the frames peers announce. Thread-safe: one
// lock per class, held only to push or pop.
//
// Buffers are not cleared between uses: whoever fills one writes every byte
// it later hands on (First(n)), and the send path clears what it encodes into.
#pragma once

#include "engine/client/runtime/PooledBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kelvane::Client {

enum class BufferType : std::int32_t {
    SmallMessageBuffer = 0,
    MediumMessageBuffer = 1,
    LargeMessageBuffer = 2,
    MassiveBuffer = 3,
};

class BufferManager : public std::enable_shared_from_this<BufferManager> {
public:
    static constexpr std::size_t SmallMessageBufferSize = 256;
    static constexpr std::size_t MediumMessageBufferSize = 2048;
    static constexpr std::size_t LargeMessageBufferSize = 16384 + 32;
    static constexpr std::size_t SmallestMassiveSize = 32768;
    static constexpr std::size_t LargestMassiveSize = 1 << 20;
    static constexpr std::size_t MassiveSlack = 64;
    static constexpr std::size_t MaxIdlePerClass = 1024;
    static constexpr std::size_t MaxIdleBytesPerClass = 4u << 20;

    // Starts with 4 large, 4 medium and 4 small buffers.
    static std::shared_ptr<BufferManager> Create();
    // The process-wide pools every part of the engine draws from.
    static const std::shared_ptr<BufferManager>& Shared();
    ~BufferManager();
    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;

    // Fills an empty variable with a buffer of at least minCapacity bytes. A
    // variable that still holds a buffer is a TorrentException "The old Buffer
    // should have been recovered before getting a new buffer".
    void GetBuffer(PooledBuffer& buffer, std::size_t minCapacity);
    PooledBuffer GetBuffer(std::size_t minCapacity);
    // A buffer of a named class; MassiveBuffer is a TorrentException "You
    // cannot directly request a massive buffer".
    void GetBufferOfType(PooledBuffer& buffer, BufferType type);
    // Gives the buffer back (the same as releasing it); a buffer of another
    // manager is a TorrentException "That buffer wasn't created by this manager".
    void FreeBuffer(PooledBuffer& buffer);
    // Adds new idle buffers to a class, logging "BufferManager - Allocating {0}
    // buffers of type {1}"; MassiveBuffer is an ArgumentException "Unsupported
    // BufferType detected".
    void AllocateBuffers(int number, BufferType type);

    // Idle buffers of the class that a request of this size would use (0 for
    // sizes that are never pooled).
    std::size_t IdleCount(std::size_t minCapacity) const;
    // The size of the buffer a request of minCapacity bytes gets.
    static std::size_t ClassSize(std::size_t minCapacity) noexcept;

private:
    friend class PooledBuffer;
    BufferManager();
    // A buffer of class index (or, past the classes, of minCapacity bytes).
    void Take(PooledBuffer& buffer, std::size_t index, std::size_t minCapacity);
    // Back into the pool of its class, or freed when that pool is full or the
    // size is not pooled.
    void Return(std::vector<std::uint8_t> storage) noexcept;

    struct Pools;
    std::unique_ptr<Pools> pools_;
};

} // namespace Kelvane::Client
