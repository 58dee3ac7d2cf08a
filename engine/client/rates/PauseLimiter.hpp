// The member of a torrent's limiter groups that stops every transfer of a
// paused torrent and lets them go again the moment it resumes, without waiting
// for a refill. It never limits by rate and ignores refills.
//
// It asks its torrent through `isPaused` rather than holding the manager, so
// that the manager can build it in its own constructor; the predicate is called
// on network threads for as long as the limiter lives and must be safe there
// (read an atomic state).
#pragma once

#include "engine/client/rates/IRateLimiter.hpp"

#include <functional>

namespace Kelvane::Client {

class PauseLimiter final : public IRateLimiter {
public:
    // An empty predicate is an ArgumentNullException "isPaused".
    explicit PauseLimiter(std::function<bool()> isPaused);

    bool Unlimited() const override { return false; }
    bool TryProcess(int amount) override;
    void UpdateChunks(int, int) override {}

private:
    std::function<bool()> isPaused_;
};

} // namespace Kelvane::Client
