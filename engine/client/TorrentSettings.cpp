/*
 * Copies, compares and hashes the settings one atomic field at a time, so a write from another
 * thread midway can leave a mix of old and new values.
 */
#include "engine/client/TorrentSettings.hpp"

#include "engine/client/AtomicFields.hpp"

namespace Kelvane::Client {

// The members take their defaults first and the assignment then overwrites them; a field missing
// from its list would keep its default in the copy.
TorrentSettings::TorrentSettings(const TorrentSettings& other) {
    *this = other;
}

TorrentSettings& TorrentSettings::operator=(const TorrentSettings& other) {
    CopyAtomicFields(*this, other, &TorrentSettings::PeerExchangeEnabled,
                     &TorrentSettings::InitialSeedingEnabled, &TorrentSettings::MaxDownloadSpeed,
                     &TorrentSettings::MaxUploadSpeed, &TorrentSettings::MaxConnections,
                     &TorrentSettings::UploadSlots, &TorrentSettings::ReviewIntervalSeconds,
                     &TorrentSettings::SkipReviewRatePercent, &TorrentSettings::InactivityTime,
                     &TorrentSettings::InactivityRetentionBytes, &TorrentSettings::DhtEnabled);
    return *this;
}

bool TorrentSettings::operator==(const TorrentSettings& other) const {
    return InitialSeedingEnabled.load() == other.InitialSeedingEnabled.load() &&
           MaxConnections.load() == other.MaxConnections.load() &&
           MaxUploadSpeed.load() == other.MaxUploadSpeed.load() &&
           MaxDownloadSpeed.load() == other.MaxDownloadSpeed.load() &&
           UploadSlots.load() == other.UploadSlots.load();
}

// Uses the same five fields as operator==, so equal settings hash alike; the defaults give 150 ^ 8
// = 158.
std::size_t TorrentSettings::GetHashCode() const {
    // Going through unsigned keeps a negative value from sign-extending into a wider size_t.
    const auto word = [](int value) { return static_cast<std::size_t>(static_cast<unsigned>(value)); };
    return word(InitialSeedingEnabled ? 1 : 0) ^ word(MaxConnections) ^ word(MaxUploadSpeed) ^
           word(MaxDownloadSpeed) ^ word(UploadSlots);
}

} // namespace Kelvane::Client
