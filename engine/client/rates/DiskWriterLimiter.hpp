// The member of the engine's download group that holds back network reads
// while the disk manager is behind: once QueueLimit writes wait in its queue,
// no more blocks are received until it has caught up. It never limits by rate
// and ignores refills.
//
// It reads the queue length through `queuedWrites` rather than holding the disk
// manager; the function is called on network threads and must read the length
// without the disk manager's lock (an atomic count).
#pragma once

#include "engine/client/rates/IRateLimiter.hpp"

#include <cstddef>
#include <functional>

namespace Kelvane::Client {

class DiskWriterLimiter final : public IRateLimiter {
public:
    static constexpr std::size_t QueueLimit = 2000;

    // An empty function is an ArgumentNullException "queuedWrites".
    explicit DiskWriterLimiter(std::function<std::size_t()> queuedWrites);

    bool Unlimited() const override { return false; }
    bool TryProcess(int amount) override;
    void UpdateChunks(int, int) override {}

private:
    std::function<std::size_t()> queuedWrites_;
};

} // namespace Kelvane::Client
