// The one question every throttled transfer asks before it moves bytes: may I
// take this many units of budget now? Network I/O asks once per socket call,
// the disk manager once per queued read or write; the engine refills the
// budgets once a second. Implementations must be safe to ask from any thread.
#pragma once

namespace Kelvane::Client {

class IRateLimiter {
public:
    virtual ~IRateLimiter() = default;

    // True when this limiter never refuses.
    virtual bool Unlimited() const = 0;

    // Takes `amount` units now and says yes, or takes nothing and says no.
    virtual bool TryProcess(int amount) = 0;

    // The once-a-second refill: `maxRate` is the configured limit in bytes per
    // second (0 = unlimited), `actualRate` the rate measured over the last second.
    virtual void UpdateChunks(int maxRate, int actualRate) = 0;

protected:
    IRateLimiter() = default;
    IRateLimiter(const IRateLimiter&) = default;
    IRateLimiter& operator=(const IRateLimiter&) = default;
};

} // namespace Kelvane::Client
