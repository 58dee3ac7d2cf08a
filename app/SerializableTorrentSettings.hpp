// One torrent's saved settings: "Torrents/<name>.torrent.settings" next to the
// torrent's .torrent copy. Written by every save and after each operation on
// the torrent; read once at start-up to restore its state, folder, name, file
// priorities and queue place.
//
// On disk (data-contract XML, namespace Kelvane.GUI.DataModel), in order:
// DownloadFolder, QueuedPriority (i:nil when not queued), State (member name),
// StopOnComplete, TorrentFilesSettings (items
// "SerializableTorrentSettings.SerializableTorrentFileSettings", each FilePath
// then Priority), TorrentName. Absent members read as 0, false or null.
#pragma once

#include "engine/common/Priority.hpp"
#include "engine/common/TorrentState.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::GUI::DataModel {

std::string_view ToString(Common::Priority value);
std::optional<Common::Priority> ParsePriority(std::string_view text);
std::optional<Common::TorrentState> ParseTorrentState(std::string_view text);

struct SerializableTorrentSettings {
    struct SerializableTorrentFileSettings {
        std::optional<std::string> FilePath;
        Common::Priority Priority = Common::Priority::DoNotDownload;

        bool operator==(const SerializableTorrentFileSettings&) const = default;
    };

    Common::TorrentState State = Common::TorrentState::Stopped;
    std::optional<std::string> DownloadFolder;
    std::optional<std::string> TorrentName;
    std::optional<bool> StopOnComplete;
    // Absent when the file had no list (or it was nil).
    std::optional<std::vector<SerializableTorrentFileSettings>> TorrentFilesSettings;
    std::optional<int> QueuedPriority;

    bool operator==(const SerializableTorrentSettings&) const = default;

    std::string ToXml() const;
    static std::optional<SerializableTorrentSettings> FromXml(std::string_view text);
};

} // namespace Kelvane::GUI::DataModel
