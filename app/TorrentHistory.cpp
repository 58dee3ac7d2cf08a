/*
 * Keeps a count of downloaded bytes per info hash and turns it into and out of XML. Load reads the
 * stored document and the constructor puts its items into a map; from then on history_ holds only
 * the rating mode and the byte mark of the last rating request. Torrent data is read on the engine
 * loop as plain entries, Update folds these into the map under the lock, and Snapshot joins the
 * map and history_ again for saving.
 */
#include "app/TorrentHistory.hpp"

#include "app/DataContract.hpp"
#include "app/SettingsStore.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace Kelvane::GUI::DataModel {

namespace {

constexpr std::string_view OwnNamespace = "Kelvane.GUI.DataModel";
// Indexed by the enum's value, so the order has to match RateAppNotificationEnum. These names are
// stored on disk: after a rename, files with the old name read as NeverDisplayed.
constexpr std::array<std::string_view, 4> ModeNames{"NeverDisplayed", "Snoozed", "Dismissed", "Rated"};

} // namespace

std::string TorrentHistory::ToXml() const {
    using namespace DataContract;
    pugi::xml_document document;
    auto root = CreateRoot(document, "TorrentHistory", OwnNamespace);
    AddInt(root, "RateAppNotificationDisplayedAtDownloadedBytes",
           RateAppNotificationDisplayedAtDownloadedBytes);
    // A negative value becomes a huge index here, so the one comparison below catches values
    // outside the enum on either side.
    const auto mode = static_cast<std::size_t>(RateAppNotificationMode);
    Add(root, "RateAppNotificationMode", mode < ModeNames.size() ? ModeNames[mode] : ModeNames[0]);
    auto list = Add(root, "TorrentHistoryItems", {});
    for (const auto& item : TorrentHistoryItems) {
        auto node = list.append_child("TorrentHistoryItem");
        AddInt(node, "DownloadedBytes", item.DownloadedBytes);
        AddString(node, "TorrentInfoHash", item.TorrentInfoHash);
        AddString(node, "TorrentName", item.TorrentName);
    }
    return DataContract::ToString(document);
}

std::optional<TorrentHistory> TorrentHistory::FromXml(std::string_view text) {
    using namespace DataContract;
    pugi::xml_document document;
    if (!Parse(document, text))
        return std::nullopt;
    const auto root = document.document_element();
    if (LocalName(root) != "TorrentHistory")
        return std::nullopt;
    TorrentHistory history;
    history.RateAppNotificationDisplayedAtDownloadedBytes =
        ReadInt(root, "RateAppNotificationDisplayedAtDownloadedBytes");
    // A missing or unknown name leaves the default, NeverDisplayed, instead of failing the whole
    // document.
    if (const auto mode = ReadString(root, "RateAppNotificationMode"))
        for (std::size_t i = 0; i < ModeNames.size(); ++i)
            if (ModeNames[i] == *mode)
                history.RateAppNotificationMode = static_cast<RateAppNotificationEnum>(i);
    if (const auto list = Child(root, "TorrentHistoryItems"); list && !IsNil(list)) {
        for (auto node = list.first_child(); node; node = node.next_sibling()) {
            if (node.type() != pugi::node_element)
                continue;
            TorrentHistoryItem item;
            item.DownloadedBytes = ReadInt(node, "DownloadedBytes");
            item.TorrentInfoHash = ReadString(node, "TorrentInfoHash");
            item.TorrentName = ReadString(node, "TorrentName");
            history.TorrentHistoryItems.push_back(std::move(item));
        }
    }
    return history;
}

std::shared_ptr<TorrentHistoryController> TorrentHistoryController::Load() {
    auto history = SettingsStore::Load<TorrentHistory>(TorrentHistory::FileName);
    return std::make_shared<TorrentHistoryController>(history ? std::move(*history) : TorrentHistory{});
}

// Items without an info hash have no key and are dropped. A repeated hash makes the constructor
// throw, and the exception passes through Load to its caller.
TorrentHistoryController::TorrentHistoryController(TorrentHistory history) : history_(std::move(history)) {
    for (const auto& item : history_.TorrentHistoryItems) {
        if (!item.TorrentInfoHash)
            continue;
        if (!items_.emplace(*item.TorrentInfoHash, item).second)
            throw Platform::ArgumentException("An item with the same key has already been added",
                                              "TorrentInfoHash");
    }
    // Snapshot appends the map's items to a copy of history_, so a list left filled here would
    // save each item twice.
    history_.TorrentHistoryItems.clear();
}

// Copies plain values out, so that Update needs no manager while it holds the lock. Without
// metadata the counts stay zero and HasMetadata false.
std::vector<TorrentHistoryEntry>
TorrentHistoryController::EntriesOf(const std::vector<std::shared_ptr<Client::TorrentManager>>& managers) {
    std::vector<TorrentHistoryEntry> entries;
    entries.reserve(managers.size());
    for (const auto& manager : managers) {
        TorrentHistoryEntry entry;
        entry.InfoHash = manager->InfoHash().ToString();
        entry.Name = manager->Name();
        if (const auto& torrent = manager->Torrent()) {
            entry.HasMetadata = true;
            entry.PiecesPresent = manager->Bitfield()->TrueCount();
            entry.PieceCount = manager->Bitfield()->Length();
            entry.Size = torrent->Size();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void TorrentHistoryController::UpdateManagers(
    const std::vector<std::shared_ptr<Client::TorrentManager>>& managers) {
    // The job captures managers by reference, which holds only because the call waits for the
    // result. Update then runs on the calling thread.
    Update(Client::ClientEngine::MainLoop().QueueWaitJob([&managers] { return EntriesOf(managers); }));
}

void TorrentHistoryController::Update(const std::vector<TorrentHistoryEntry>& torrents) {
    bool raise = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& torrent : torrents) {
            // Creates the item at first sight. Torrents that are not in the list are left alone,
            // so a removed one still counts in the total.
            auto& item = items_[torrent.InfoHash];
            item.TorrentName = torrent.Name;
            item.TorrentInfoHash = torrent.InfoHash;
            // Replaces the byte count rather than adding to it: 1 of 4 pieces of a 1,000,000-byte
            // torrent gives 0.25 * 100 * 1,000,000 / 100 = 250,000 on each pass. Without metadata
            // the earlier count stays.
            if (torrent.HasMetadata && torrent.PieceCount > 0)
                item.DownloadedBytes =
                    std::llround(static_cast<double>(torrent.PiecesPresent) / torrent.PieceCount * 100.0 *
                                 static_cast<double>(torrent.Size) / 100.0);
        }
        // Summed here because TotalDownloadedBytes would lock the same non-recursive mutex again.
        std::int64_t total = 0;
        for (const auto& [key, item] : items_)
            total += item.DownloadedBytes;
        const auto mode = history_.RateAppNotificationMode;
        // The step counts from the last mark, and strictly: from 0, a total of 5,368,709,120 is
        // not enough, one byte more is, and that total becomes the new mark. With no subscriber
        // the mark stays put, so the request is not used up.
        if (total > history_.RateAppNotificationDisplayedAtDownloadedBytes + RateAppStep &&
            !RateAppNotificationRequested.Empty() &&
            (mode == TorrentHistory::RateAppNotificationEnum::NeverDisplayed ||
             mode == TorrentHistory::RateAppNotificationEnum::Snoozed)) {
            history_.RateAppNotificationDisplayedAtDownloadedBytes = total;
            raise = true;
        }
    }
    // Raised after the lock is released, since a handler that sets the mode or reads the total
    // needs the same mutex.
    if (raise)
        RateAppNotificationRequested.Raise();
}

std::int64_t TorrentHistoryController::TotalDownloadedBytes() const {
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    for (const auto& [key, item] : items_)
        total += item.DownloadedBytes;
    return total;
}

TorrentHistory TorrentHistoryController::Snapshot() const {
    std::lock_guard lock(mutex_);
    TorrentHistory history = history_;
    for (const auto& [key, item] : items_)
        history.TorrentHistoryItems.push_back(item);
    // A stable order, so that an unchanged history is an unchanged file.
    std::sort(history.TorrentHistoryItems.begin(), history.TorrentHistoryItems.end(),
              [](const auto& a, const auto& b) { return a.TorrentInfoHash < b.TorrentInfoHash; });
    return history;
}

Platform::Task<bool> TorrentHistoryController::SaveAsync() {
    // The snapshot is taken before the save starts, so later changes are not part of it.
    return SettingsStore::SaveAsync(TorrentHistory::FileName, Snapshot());
}

Platform::Task<bool> TorrentHistoryController::ResetAsync() {
    {
        // The inner scope frees the mutex before SaveAsync, whose Snapshot locks it again. The
        // mode and the mark in history_ are kept.
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    return SaveAsync();
}

TorrentHistory::RateAppNotificationEnum TorrentHistoryController::RateAppNotificationMode() const {
    std::lock_guard lock(mutex_);
    return history_.RateAppNotificationMode;
}

void TorrentHistoryController::SetRateAppNotificationMode(TorrentHistory::RateAppNotificationEnum mode) {
    std::lock_guard lock(mutex_);
    history_.RateAppNotificationMode = mode;
}

} // namespace Kelvane::GUI::DataModel
