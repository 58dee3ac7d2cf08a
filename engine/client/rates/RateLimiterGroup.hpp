// A limiter made of limiters: a transfer may go only when every member that
// limits lets it. A torrent's group is [pause, torrent limiter, engine group],
// so one TryProcess answers for the torrent's state, its own limit and the
// engine's global limits together.
//
// Membership changes on the engine loop while network threads ask the group,
// so the member list is an immutable array published atomically: asking is one
// atomic load and never a lock. A replaced array stays allocated until the
// group is destroyed, because a reader on another thread may still be walking
// it; membership changes only on registration, so this costs a few words.
#pragma once

#include "engine/client/rates/IRateLimiter.hpp"

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace Kelvane::Client {

class RateLimiterGroup final : public IRateLimiter {
public:
    RateLimiterGroup();
    // The members in order; a null member is an ArgumentNullException "limiter".
    RateLimiterGroup(std::initializer_list<std::shared_ptr<IRateLimiter>> limiters);
    ~RateLimiterGroup() override;

    RateLimiterGroup(const RateLimiterGroup&) = delete;
    RateLimiterGroup& operator=(const RateLimiterGroup&) = delete;

    // Appends a member. Null is an ArgumentNullException "limiter"; the group
    // itself is an ArgumentException "limiter" (asking would never end).
    void Add(std::shared_ptr<IRateLimiter> limiter);
    // Takes out the first entry that is this very limiter; false when absent.
    // Null is an ArgumentNullException "limiter".
    bool Remove(const std::shared_ptr<IRateLimiter>& limiter);
    std::size_t Count() const;

    // True when every member is unlimited (an empty group is).
    bool Unlimited() const override;
    // Asks the limiting members in order and stops at the first refusal; the
    // members asked before it keep what they granted.
    bool TryProcess(int amount) override;
    // Passes the same pair to every member in order.
    void UpdateChunks(int maxRate, int actualRate) override;

private:
    using Members = std::vector<std::shared_ptr<IRateLimiter>>;

    void Publish(Members members); // caller holds writeMutex_

    std::atomic<const Members*> members_{nullptr};
    std::mutex writeMutex_;
    std::vector<std::unique_ptr<const Members>> versions_; // guarded by writeMutex_
};

} // namespace Kelvane::Client
