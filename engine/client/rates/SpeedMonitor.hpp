// Measures one transfer rate: bytes are added as they move, and a tick about
// once a second turns the bytes since the previous sample into a sample; the
// rate is the average of the last `averagingPeriod` samples.
//
// Adding bytes and reading the rate or total are safe from any thread. Ticks
// and resets must come from one thread at a time (the owner's loop, or under
// ConnectionMonitor's lock). A tick less than 800 ms after the previous one
// takes no sample but still moves the tick time, so tick at intervals above
// 800 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace Kelvane::Client {

class SpeedMonitor {
public:
    using Clock = std::chrono::steady_clock;

    // The ring keeps max(1, averagingPeriod) samples; a negative period is an
    // ArgumentOutOfRangeException "averagingPeriod". `now` is the first tick time.
    explicit SpeedMonitor(int averagingPeriod, Clock::time_point now = Clock::now());

    SpeedMonitor(const SpeedMonitor&) = delete;
    SpeedMonitor& operator=(const SpeedMonitor&) = delete;

    void AddDelta(std::int64_t bytes);
    void Tick() { Tick(Clock::now()); }
    // Tests drive the clock through this form.
    void Tick(Clock::time_point now);
    // Forgets every byte and sample: total and rate become zero.
    void Reset();

    int Rate() const { return rate_.load(std::memory_order_relaxed); } // bytes per second
    std::int64_t Total() const {
        return total_.load(std::memory_order_relaxed);
    } // bytes since creation or reset
    Clock::time_point LastTickTime() const { return lastTick_; }

private:
    std::atomic<std::int64_t> total_{0};
    std::atomic<int> rate_{0};
    std::vector<int> samples_;
    int sampleIndex_; // negative while the ring is filling
    Clock::time_point lastTick_;
    std::atomic<std::int64_t> bytesSinceLastSample_{0};
};

} // namespace Kelvane::Client
