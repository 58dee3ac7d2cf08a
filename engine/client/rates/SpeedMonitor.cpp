/*
 * Turns byte counts into a moving average over a ring of samples. AddDelta only bumps two atomic
 * counters; Tick drains one of them, scales it to bytes per second, stores it in the ring and
 * publishes the new average. The ring, its index and the tick time are plain fields, hence the
 * single ticking thread.
 */
#include "engine/client/rates/SpeedMonitor.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <limits>

namespace Kelvane::Client {

SpeedMonitor::SpeedMonitor(int averagingPeriod, Clock::time_point now) : lastTick_(now) {
    if (averagingPeriod < 0)
        throw Platform::ArgumentOutOfRangeException("averagingPeriod");
    samples_.assign(static_cast<std::size_t>(std::max(1, averagingPeriod)), 0);
    sampleIndex_ = -static_cast<int>(samples_.size());
}

void SpeedMonitor::AddDelta(std::int64_t bytes) {
    total_.fetch_add(bytes, std::memory_order_relaxed);
    bytesSinceLastSample_.fetch_add(bytes, std::memory_order_relaxed);
}

void SpeedMonitor::Tick(Clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick_).count();
    lastTick_ = now;
    // Besides skipping short intervals, this keeps elapsed positive for the division below.
    if (elapsed <= 800)
        return;

    // Read and cleared in one step, so bytes added meanwhile land in a later sample instead of
    // being lost.
    const std::int64_t bytes = bytesSinceLastSample_.exchange(0, std::memory_order_relaxed);
    // Saturate rather than wrap: a wrapped sample would be a negative rate.
    const std::int64_t perSecond = bytes * 1000 / elapsed;
    const int sample = static_cast<int>(std::clamp<std::int64_t>(perSecond, std::numeric_limits<int>::min(),
                                                                 std::numeric_limits<int>::max()));

    const int length = static_cast<int>(samples_.size());
    int valid = length;
    if (sampleIndex_ < 0) {
        // With three slots the index starts at -3: the first sample goes to slot 0, the index
        // becomes -2 and valid is 1. After the third sample the index is 0 and the oldest slot is
        // overwritten next.
        samples_[static_cast<std::size_t>(length + sampleIndex_)] = sample;
        ++sampleIndex_;
        valid = length + sampleIndex_;
    } else {
        samples_[static_cast<std::size_t>(sampleIndex_)] = sample;
        sampleIndex_ = (sampleIndex_ + 1) % length;
    }

    // 64-bit: twelve samples near the 32-bit maximum must not overflow the sum.
    std::int64_t sum = 0;
    for (int i = 0; i < valid; ++i)
        sum += samples_[static_cast<std::size_t>(i)];
    rate_.store(static_cast<int>(sum / valid), std::memory_order_relaxed);
}

void SpeedMonitor::Reset() {
    total_.store(0, std::memory_order_relaxed);
    rate_.store(0, std::memory_order_relaxed);
    bytesSinceLastSample_.store(0, std::memory_order_relaxed);
    std::fill(samples_.begin(), samples_.end(), 0);
    // Back to the filling state, so the cleared slots are not averaged in as zero rates.
    sampleIndex_ = -static_cast<int>(samples_.size());
}

} // namespace Kelvane::Client
