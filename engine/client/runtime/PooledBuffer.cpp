/*
 * Moves lent bytes from handle to handle so that one handle at a time holds them. The destructor
 * and move assignment both go through Release, which empties the handle before the pool gets the
 * bytes.
 */
#include "engine/client/runtime/PooledBuffer.hpp"

#include "engine/client/runtime/BufferManager.hpp"

#include <utility>

namespace Kelvane::Client {

PooledBuffer::PooledBuffer(std::weak_ptr<BufferManager> owner, std::vector<std::uint8_t> storage) noexcept
    : owner_(std::move(owner)), storage_(std::move(storage)) {}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : owner_(std::move(other.owner_)), storage_(std::move(other.storage_)) {
    // Leaves other empty, so its own destructor finds nothing to return.
    other.owner_.reset();
    other.storage_ = {};
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        owner_ = std::move(other.owner_);
        storage_ = std::move(other.storage_);
        other.owner_.reset();
        other.storage_ = {};
    }
    return *this;
}

PooledBuffer::~PooledBuffer() {
    Release();
}

void PooledBuffer::Release() noexcept {
    if (storage_.empty() && owner_.expired())
        return;
    auto storage = std::move(storage_);
    storage_ = {};
    // The lock keeps the manager alive through Return; if it is already gone, the local vector
    // frees the bytes.
    auto owner = owner_.lock();
    owner_.reset();
    if (owner && !storage.empty())
        owner->Return(std::move(storage));
}

} // namespace Kelvane::Client
