/*
 * Routes each byte count to one of four speed monitors by direction and type, and adds the data
 * and protocol rates when a speed is asked for. The mutex covers only Tick and Reset; counting and
 * reading go without it.
 */
#include "engine/client/rates/ConnectionMonitor.hpp"

#include <algorithm>
#include <limits>

namespace Kelvane::Client {

namespace {

int SaturatedSum(int a, int b) {
    // Added in 64 bits, then cut: two rates of 2000000000 give 2147483647 instead of overflowing
    // int.
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    return static_cast<int>(
        std::clamp<std::int64_t>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

ConnectionMonitor::ConnectionMonitor(int averagingPeriod, SpeedMonitor::Clock::time_point now)
    : dataDown_(averagingPeriod, now), dataUp_(averagingPeriod, now), protocolDown_(averagingPeriod, now),
      protocolUp_(averagingPeriod, now) {}

void ConnectionMonitor::BytesSent(int count, TransferType type) {
    (type == TransferType::Data ? dataUp_ : protocolUp_).AddDelta(count);
}

void ConnectionMonitor::BytesReceived(int count, TransferType type) {
    (type == TransferType::Data ? dataDown_ : protocolDown_).AddDelta(count);
}

void ConnectionMonitor::Tick(SpeedMonitor::Clock::time_point now) {
    // Keeps a Reset from landing between these four ticks, which all get the same time.
    std::lock_guard lock(tickMutex_);
    dataDown_.Tick(now);
    dataUp_.Tick(now);
    protocolDown_.Tick(now);
    protocolUp_.Tick(now);
}

void ConnectionMonitor::Reset() {
    std::lock_guard lock(tickMutex_);
    dataDown_.Reset();
    dataUp_.Reset();
    protocolDown_.Reset();
    protocolUp_.Reset();
}

int ConnectionMonitor::DownloadSpeed() const {
    return SaturatedSum(dataDown_.Rate(), protocolDown_.Rate());
}

int ConnectionMonitor::UploadSpeed() const {
    return SaturatedSum(dataUp_.Rate(), protocolUp_.Rate());
}

} // namespace Kelvane::Client
