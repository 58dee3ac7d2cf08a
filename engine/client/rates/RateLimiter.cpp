#include "engine/client/rates/RateLimiter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Kelvane::Client {

namespace {

std::int64_t ClampToInt(std::int64_t value) {
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return value;
}

} // namespace

RateLimiter::RateLimiter() {
    UpdateChunks(0, 0);
}

bool RateLimiter::TryProcess(int amount) {
    if (unlimited_.load(std::memory_order_relaxed))
        return true;
    // A negative request would otherwise refill the bucket.
    if (amount < 0)
        amount = 0;
    int current = chunks_.load(std::memory_order_relaxed);
    for (;;) {
        if (current < amount)
            return false;
        if (chunks_.compare_exchange_weak(current, current - amount, std::memory_order_relaxed))
            return true;
    }
}

void RateLimiter::UpdateChunks(int maxRate, int actualRate) {
    const bool unlimited = maxRate == 0;
    unlimited_.store(unlimited, std::memory_order_relaxed);
    if (unlimited)
        return; // the budget keeps its value for when a limit returns

    // 64-bit throughout: a limit near the 32-bit maximum, or a measured total
    // that was truncated to a negative value, must not overflow.
    const auto target = static_cast<std::int64_t>(maxRate * 1.05);
    const std::int64_t error = target - actualRate;
    const auto correction =
        static_cast<std::int64_t>(0.4 * static_cast<double>(error) +
                                  0.6 * static_cast<double>(savedError_.load(std::memory_order_relaxed)));
    savedError_.store(static_cast<int>(ClampToInt(error)), std::memory_order_relaxed);

    const std::int64_t refill = (target + correction) / ChunkLength;
    const double ceiling = static_cast<double>(target) * 1.2 / ChunkLength;
    // A positive limit always leaves at least one chunk: below about 1.7 KB/s
    // the integer divisions would otherwise round every budget to zero and a
    // limit would stop transfers altogether.
    const std::int64_t floor =
        target > 0 ? std::max<std::int64_t>(1, (target / ChunkLength) / 2) : (target / ChunkLength) / 2;

    // Refill and clamp in one step, so a transfer that takes chunks meanwhile is
    // never overwritten by a clamp computed from a stale budget.
    int current = chunks_.load(std::memory_order_relaxed);
    int next = 0;
    do {
        std::int64_t value = static_cast<std::int64_t>(current) + refill;
        if (static_cast<double>(value) > ceiling)
            value = static_cast<std::int64_t>(ceiling);
        if (value < floor)
            value = floor;
        if (target == 0)
            value = 0;
        next = static_cast<int>(ClampToInt(value));
    } while (!chunks_.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

} // namespace Kelvane::Client
