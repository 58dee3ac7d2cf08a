// How one torrent behaves: its speed limits, connection and upload-slot counts,
// the choke review's timing, the inactive-peer check, peer exchange, initial
// seeding and the DHT. The app makes one with the defaults and hands the same
// object to every torrent, so a change applies to all of them at their next
// read. Every field is one atomic word: the app writes while the engine reads.
// Copying takes a snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Kelvane::Client {

class TorrentSettings {
public:
    TorrentSettings() = default;
    TorrentSettings(const TorrentSettings& other);
    TorrentSettings& operator=(const TorrentSettings& other);

    std::atomic<bool> PeerExchangeEnabled{true};
    std::atomic<bool> InitialSeedingEnabled{false};
    std::atomic<int> MaxDownloadSpeed{0}; // bytes per second, 0 = unlimited
    std::atomic<int> MaxUploadSpeed{0};   // bytes per second, 0 = unlimited
    std::atomic<int> MaxConnections{150};
    // Eight peers unchoked at once, as libtorrent does: with four, a seed's
    // upload to many leeches was bound by its slots, not its bandwidth.
    std::atomic<int> UploadSlots{8};
    std::atomic<int> ReviewIntervalSeconds{30};
    std::atomic<int> SkipReviewRatePercent{90};
    // How long a peer may go without being useful; zero turns the check off.
    std::atomic<std::chrono::milliseconds> InactivityTime{std::chrono::minutes(10)};
    // Divisor of the bytes a peer delivered in that check; zero or below turns the scoring off.
    std::atomic<std::int64_t> InactivityRetentionBytes{1024};
    std::atomic<bool> DhtEnabled{true};

    // Equal when initial seeding, the connection and upload-slot counts and the
    // speed limits are; the other values do not take part.
    bool operator==(const TorrentSettings& other) const;
    std::size_t GetHashCode() const;
};

} // namespace Kelvane::Client

template <> struct std::hash<Kelvane::Client::TorrentSettings> {
    std::size_t operator()(const Kelvane::Client::TorrentSettings& settings) const {
        return settings.GetHashCode();
    }
};
