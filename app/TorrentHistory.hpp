// The download history: every torrent the app has ever held, with the bytes
// downloaded for it, saved as "TorrentHistorySettings.config". The total is
// the settings page's "downloaded" counter, and every further 5 GiB the app
// asks the user to rate it (RateAppNotificationRequested).
//
// On disk (data-contract XML, namespace Kelvane.GUI.DataModel): root
// TorrentHistory; RateAppNotificationDisplayedAtDownloadedBytes,
// RateAppNotificationMode (member name), TorrentHistoryItems (items
// TorrentHistoryItem: DownloadedBytes, TorrentInfoHash, TorrentName).
//
// Threads: Update and SaveAsync run on the save executor and the settings
// page's timer; the controller's map is behind a lock.
#pragma once

#include "platform/Event.hpp"
#include "platform/Task.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Kelvane::Client {
class TorrentManager;
}

namespace Kelvane::GUI::DataModel {

struct TorrentHistoryItem {
    std::int64_t DownloadedBytes = 0;
    std::optional<std::string> TorrentInfoHash;
    std::optional<std::string> TorrentName;
    bool operator==(const TorrentHistoryItem&) const = default;
};

struct TorrentHistory {
    enum class RateAppNotificationEnum : int { NeverDisplayed = 0, Snoozed = 1, Dismissed = 2, Rated = 3 };

    static constexpr const char* FileName = "TorrentHistorySettings.config";

    std::int64_t RateAppNotificationDisplayedAtDownloadedBytes = 0;
    RateAppNotificationEnum RateAppNotificationMode = RateAppNotificationEnum::NeverDisplayed;
    std::vector<TorrentHistoryItem> TorrentHistoryItems;

    bool operator==(const TorrentHistory&) const = default;

    std::string ToXml() const;
    static std::optional<TorrentHistory> FromXml(std::string_view text);
};

// What Update needs of one torrent, taken on the engine loop.
struct TorrentHistoryEntry {
    std::string InfoHash; // text form
    std::string Name;
    bool HasMetadata = false;
    int PiecesPresent = 0;
    int PieceCount = 0;
    std::int64_t Size = 0;
};

class TorrentHistoryController {
public:
    static constexpr std::int64_t RateAppStep = 5368709120; // 5 GiB

    // Loads the file; a missing or unreadable one gives an empty history. Two
    // items with one info hash fail (ArgumentException "TorrentInfoHash").
    static std::shared_ptr<TorrentHistoryController> Load();
    explicit TorrentHistoryController(TorrentHistory history);

    Platform::Event<> RateAppNotificationRequested;

    void Update(const std::vector<TorrentHistoryEntry>& torrents);
    // The engine's managers, read on the engine loop.
    void UpdateManagers(const std::vector<std::shared_ptr<Client::TorrentManager>>& managers);
    std::int64_t TotalDownloadedBytes() const;
    // The document as it will be saved (items in info-hash order).
    TorrentHistory Snapshot() const;
    Platform::Task<bool> SaveAsync();
    // The settings page's reset: empties the history and saves.
    Platform::Task<bool> ResetAsync();

    TorrentHistory::RateAppNotificationEnum RateAppNotificationMode() const;
    void SetRateAppNotificationMode(TorrentHistory::RateAppNotificationEnum mode);

    // What Update reads of managers (engine loop).
    static std::vector<TorrentHistoryEntry>
    EntriesOf(const std::vector<std::shared_ptr<Client::TorrentManager>>& managers);

private:
    mutable std::mutex mutex_;
    TorrentHistory history_; // items live in the map; the list is rebuilt by Snapshot
    std::unordered_map<std::string, TorrentHistoryItem> items_;
};

} // namespace Kelvane::GUI::DataModel
