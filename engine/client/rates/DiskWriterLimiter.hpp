// The member of the engine's download group that holds back network reads
// while the disk manager is behind: once QueueLimit writes wait in its queue,
// no more blocks are received until it has caught up. It never limits by rate
// and ignores refills.
//
// It reads the queue length through `queuedWrites` rather than holding the disk
// manager; the function is called on network threads and must read the length
// without the disk manager's lock (an atomic count).
//
// Resuming: reads it refused wait in NetworkIO's queue, which is retried every
// 100 ms, while the disk writer empties 2000 writes in a fraction of that and
// then waits for blocks. So after a refusal the queue length is looked at
// every RoomCheckInterval on the I/O pool, and `roomAgain` (when given) runs
// there as soon as the queue is below QueueLimit again, to retry the reads
// at once. The look stops then; the next refusal starts it again.
#pragma once

#include "engine/client/rates/IRateLimiter.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Kelvane::Client {

class DiskWriterLimiter final : public IRateLimiter {
public:
    static constexpr std::size_t QueueLimit = 2000;
    static constexpr std::chrono::milliseconds RoomCheckInterval{2};

    // An empty queuedWrites is an ArgumentNullException "queuedWrites";
    // roomAgain may be empty.
    explicit DiskWriterLimiter(std::function<std::size_t()> queuedWrites,
                               std::function<void()> roomAgain = {});

    bool Unlimited() const override { return false; }
    bool TryProcess(int amount) override;
    void UpdateChunks(int, int) override {}

private:
    struct Watch; // shared with the I/O pool's checks
    std::shared_ptr<Watch> watch_;
};

} // namespace Kelvane::Client
