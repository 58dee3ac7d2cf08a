// The download queue: how many torrents may download at once
// (SerializableEngineSettings::MaxSimultaneousDownloads, 0 = no limit, 4 when
// there are no settings) and the queue numbers (TorrentManager::QueueOrder,
// 1 = next) of the torrents that wait, stopped, for a slot.
//
// Engine loop only: every decision reads the torrents' states and numbers and
// acts on them in one loop task, so two decisions never race.
#pragma once

#include <memory>
#include <vector>

namespace Kelvane::Client {
class TorrentManager;
}

namespace Kelvane::GUI {

namespace DataModel {
class SerializableEngineSettings;
}

using ManagerList = std::vector<std::shared_ptr<Client::TorrentManager>>;

class DownloadQueue {
public:
    explicit DownloadQueue(std::shared_ptr<DataModel::SerializableEngineSettings> settings);

    // The limit; 0 = none.
    int MaxDownloads() const;
    // Whether the manager must wait: never when it is complete or there is no
    // limit; else when the Downloading torrents fill the slots, and then it
    // gets the next queue number when it has none.
    bool ShouldQueue(Client::TorrentManager& manager, const ManagerList& torrents) const;
    // 0 with no torrents; 1 when no Stopped torrent has a number; else the largest such number + 1.
    static int NextQueueNumber(const ManagerList& torrents);
    // Gives the Stopped torrents that have a number the numbers 1, 2, 3... in
    // their order (all cleared when there is no limit); returns them in order.
    ManagerList Renumber(const ManagerList& torrents) const;
    // Renumbers, then takes as many queued torrents from the front as slots are
    // free (Downloading and Hashing count as active), clears their numbers and
    // starts them, then renumbers again. Returns the ones started.
    ManagerList StartQueuedTorrents(const ManagerList& torrents) const;

private:
    std::shared_ptr<DataModel::SerializableEngineSettings> settings_;
};

} // namespace Kelvane::GUI
