// A token bucket. Its budget is counted in chunks of ChunkLength bytes of rate
// and refilled once a second from the configured maximum and the measured rate,
// with a feedback term so that the measured rate settles at the configured one.
// TryProcess runs on socket completion threads and the disk loop while the
// refill runs on the engine loop, so the budget is touched only atomically and
// asking never takes a lock or allocates.
#pragma once

#include "engine/client/rates/IRateLimiter.hpp"

#include <atomic>

namespace Kelvane::Client {

class RateLimiter final : public IRateLimiter {
public:
    // Bytes of rate per unit of budget; ConnectionManager::ChunkLength is this value.
    static constexpr int ChunkLength = 2160;

    // Starts unlimited, as after UpdateChunks(0, 0).
    RateLimiter();

    bool Unlimited() const override { return unlimited_.load(std::memory_order_relaxed); }
    bool TryProcess(int amount) override;
    void UpdateChunks(int maxRate, int actualRate) override;

    // The current budget in chunks (may be read from any thread).
    int Chunks() const { return chunks_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> unlimited_{true};
    // Last second's shortfall (target minus actual); written by the refill only.
    std::atomic<int> savedError_{0};
    std::atomic<int> chunks_{0};
};

} // namespace Kelvane::Client
