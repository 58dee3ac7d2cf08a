/*
 * Limits how many torrents download at once by keeping others stopped with a queue number. The
 * number lives on the torrent: ShouldQueue gives one out, StartQueuedTorrents takes it away and
 * starts the torrent, and Renumber closes the gaps. A stopped torrent without a number is not
 * waiting and is left alone.
 */
#include "app/DownloadQueue.hpp"

#include "app/SerializableEngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "platform/LogFailure.hpp"

#include <algorithm>

namespace Kelvane::GUI {

using Common::TorrentState;

DownloadQueue::DownloadQueue(std::shared_ptr<DataModel::SerializableEngineSettings> settings)
    : settings_(std::move(settings)) {}

int DownloadQueue::MaxDownloads() const {
    // The callers take 0 as unlimited, and a negative setting becomes 0; without settings the
    // limit is 4.
    return settings_ ? std::max(0, settings_->MaxSimultaneousDownloads()) : 4;
}

bool DownloadQueue::ShouldQueue(Client::TorrentManager& manager, const ManagerList& torrents) const {
    if (manager.Complete())
        return false;
    const int limit = MaxDownloads();
    if (limit == 0)
        return false;
    // Only the others count: a magnet link whose metadata just arrived may be
    // downloading already by the time this is asked.
    const auto downloading = std::count_if(torrents.begin(), torrents.end(), [&](const auto& torrent) {
        return torrent.get() != &manager && torrent->State() == TorrentState::Downloading;
    });
    if (downloading < limit)
        return false;
    // A torrent that already has a number keeps its place when asked about again.
    if (!manager.QueueOrder())
        manager.SetQueueOrder(NextQueueNumber(torrents));
    return true;
}

int DownloadQueue::NextQueueNumber(const ManagerList& torrents) {
    if (torrents.empty())
        return 0;
    int largest = 0;
    for (const auto& torrent : torrents)
        if (torrent->State() == TorrentState::Stopped && torrent->QueueOrder())
            largest = std::max(largest, *torrent->QueueOrder());
    // Waiting numbers 2 and 5 give 6; with none waiting the result is 1.
    return largest + 1;
}

ManagerList DownloadQueue::Renumber(const ManagerList& torrents) const {
    ManagerList queued;
    for (const auto& torrent : torrents)
        if (torrent->State() == TorrentState::Stopped && torrent->QueueOrder())
            queued.push_back(torrent);
    // Numbers 3, 7 and 7 become 1, 2 and 3; the stable sort keeps equal ones in list order.
    std::stable_sort(queued.begin(), queued.end(),
                     [](const auto& a, const auto& b) { return *a->QueueOrder() < *b->QueueOrder(); });
    const bool unlimited = MaxDownloads() == 0;
    int number = 1;
    for (const auto& torrent : queued)
        torrent->SetQueueOrder(unlimited ? std::nullopt : std::optional<int>(number++));
    if (unlimited)
        queued.clear();
    return queued;
}

ManagerList DownloadQueue::StartQueuedTorrents(const ManagerList& torrents) const {
    const auto queued = Renumber(torrents);
    const int limit = MaxDownloads();
    if (limit == 0)
        return {};
    // Counted before the loop, so taken tracks the starts of this pass. With limit 4 and 2 active,
    // two slots are free; with 5 active the difference is -1 and none is.
    const auto active = std::count_if(torrents.begin(), torrents.end(), [](const auto& torrent) {
        return torrent->State() == TorrentState::Downloading || torrent->State() == TorrentState::Hashing;
    });
    ManagerList started;
    long taken = 0;
    for (const auto& torrent : queued) {
        // Fetching a magnet link's metadata takes no slot: it starts, and
        // the queue decides again once the metadata is in.
        const bool metadataOnly = !torrent->Torrent();
        // Goes on instead of stopping, since a torrent that needs only metadata may come later.
        if (!metadataOnly && taken >= limit - active)
            continue;
        // Cleared before Start, so a torrent that throws there has left the queue; taken does not
        // grow and the next in line can use the slot.
        torrent->SetQueueOrder(std::nullopt);
        try {
            torrent->Start();
            started.push_back(torrent);
            if (!metadataOnly)
                ++taken;
        } catch (...) {
            Platform::LogCurrentFailure("Starting a queued torrent failed: ");
        }
    }
    // Closes the gaps left by the loop: after 1 and 2 start, 3 becomes 1.
    Renumber(torrents);
    return started;
}

} // namespace Kelvane::GUI
