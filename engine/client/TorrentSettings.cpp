#include "engine/client/TorrentSettings.hpp"

namespace Kelvane::Client {

TorrentSettings::TorrentSettings(const TorrentSettings& other) {
    *this = other;
}

TorrentSettings& TorrentSettings::operator=(const TorrentSettings& other) {
    PeerExchangeEnabled = other.PeerExchangeEnabled.load();
    InitialSeedingEnabled = other.InitialSeedingEnabled.load();
    MaxDownloadSpeed = other.MaxDownloadSpeed.load();
    MaxUploadSpeed = other.MaxUploadSpeed.load();
    MaxConnections = other.MaxConnections.load();
    UploadSlots = other.UploadSlots.load();
    ReviewIntervalSeconds = other.ReviewIntervalSeconds.load();
    SkipReviewRatePercent = other.SkipReviewRatePercent.load();
    InactivityTime = other.InactivityTime.load();
    InactivityRetentionBytes = other.InactivityRetentionBytes.load();
    DhtEnabled = other.DhtEnabled.load();
    return *this;
}

bool TorrentSettings::operator==(const TorrentSettings& other) const {
    return InitialSeedingEnabled.load() == other.InitialSeedingEnabled.load() &&
           MaxConnections.load() == other.MaxConnections.load() &&
           MaxUploadSpeed.load() == other.MaxUploadSpeed.load() &&
           MaxDownloadSpeed.load() == other.MaxDownloadSpeed.load() &&
           UploadSlots.load() == other.UploadSlots.load();
}

std::size_t TorrentSettings::GetHashCode() const {
    const auto word = [](int value) { return static_cast<std::size_t>(static_cast<unsigned>(value)); };
    return word(InitialSeedingEnabled ? 1 : 0) ^ word(MaxConnections) ^ word(MaxUploadSpeed) ^
           word(MaxDownloadSpeed) ^ word(UploadSlots);
}

} // namespace Kelvane::Client
