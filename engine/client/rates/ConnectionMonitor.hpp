// The transfer counters of one peer connection or one torrent: bytes received
// and sent, each split into piece data and protocol, with a SpeedMonitor for
// each of the four. Counting runs on network threads (lock-free); the owner's
// loop ticks it once a second and resets it when the torrent stops.
#pragma once

#include "engine/client/rates/SpeedMonitor.hpp"
#include "engine/client/rates/TransferType.hpp"

#include <cstdint>
#include <mutex>

namespace Kelvane::Client {

class ConnectionMonitor {
public:
    // Every monitor averages over the same period (12 for torrents and peers);
    // a negative period is an ArgumentOutOfRangeException "averagingPeriod".
    explicit ConnectionMonitor(int averagingPeriod,
                               SpeedMonitor::Clock::time_point now = SpeedMonitor::Clock::now());

    ConnectionMonitor(const ConnectionMonitor&) = delete;
    ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

    void BytesSent(int count, TransferType type);
    void BytesReceived(int count, TransferType type);
    void Tick() { Tick(SpeedMonitor::Clock::now()); }
    void Tick(SpeedMonitor::Clock::time_point now);
    // All four totals and rates back to zero.
    void Reset();

    // Data and protocol together, in bytes per second.
    int DownloadSpeed() const;
    int UploadSpeed() const;

    std::int64_t DataBytesDownloaded() const { return dataDown_.Total(); }
    std::int64_t DataBytesUploaded() const { return dataUp_.Total(); }
    std::int64_t ProtocolBytesDownloaded() const { return protocolDown_.Total(); }
    std::int64_t ProtocolBytesUploaded() const { return protocolUp_.Total(); }

private:
    SpeedMonitor dataDown_;
    SpeedMonitor dataUp_;
    std::mutex tickMutex_; // one ticker or resetter at a time
    SpeedMonitor protocolDown_;
    SpeedMonitor protocolUp_;
};

} // namespace Kelvane::Client
