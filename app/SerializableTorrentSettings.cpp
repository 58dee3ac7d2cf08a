/*
 * Turns one torrent's saved settings into XML text and back. ToXml builds a pugixml document
 * member by member through the DataContract helpers, and FromXml asks for the same members by
 * name. Priorities and states are stored as words, matched through the two tables below. FromXml
 * gives none only for text that does not parse or has another root element; a bad single value
 * falls back to a default.
 */
#include "app/SerializableTorrentSettings.hpp"

#include "app/DataContract.hpp"

#include <array>
#include <utility>

namespace Kelvane::GUI::DataModel {

namespace {

constexpr std::string_view OwnNamespace = "Kelvane.GUI.DataModel";
constexpr const char* FileItemName = "SerializableTorrentSettings.SerializableTorrentFileSettings";

// Serves both directions, so a word written by ToString reads back through ParsePriority. An
// enumerator without a row here would be written as "Normal".
constexpr std::array<std::pair<Common::Priority, std::string_view>, 7> PriorityNames{{
    {Common::Priority::DoNotDownload, "DoNotDownload"},
    {Common::Priority::Lowest, "Lowest"},
    {Common::Priority::Low, "Low"},
    {Common::Priority::Normal, "Normal"},
    {Common::Priority::High, "High"},
    {Common::Priority::Highest, "Highest"},
    {Common::Priority::Immediate, "Immediate"},
}};

// The states ParseTorrentState can return; their spelling comes from Common::ToString. A state
// left out of this list could still be written, but would read back as Stopped.
constexpr std::array<Common::TorrentState, 8> States{
    Common::TorrentState::Stopped, Common::TorrentState::Paused,   Common::TorrentState::Downloading,
    Common::TorrentState::Seeding, Common::TorrentState::Hashing,  Common::TorrentState::Stopping,
    Common::TorrentState::Error,   Common::TorrentState::Metadata,
};

} // namespace

std::string_view ToString(Common::Priority value) {
    for (const auto& [priority, name] : PriorityNames)
        if (priority == value)
            return name;
    return "Normal";
}

// The match is exact and case-sensitive: "High" is found, "high" gives none.
std::optional<Common::Priority> ParsePriority(std::string_view text) {
    for (const auto& [priority, name] : PriorityNames)
        if (name == text)
            return priority;
    return std::nullopt;
}

std::optional<Common::TorrentState> ParseTorrentState(std::string_view text) {
    for (const auto state : States)
        if (Common::ToString(state) == text)
            return state;
    return std::nullopt;
}

std::string SerializableTorrentSettings::ToXml() const {
    using namespace DataContract;
    pugi::xml_document document;
    auto root = CreateRoot(document, "SerializableTorrentSettings", OwnNamespace);
    AddString(root, "DownloadFolder", DownloadFolder);
    AddOptionalInt(root, "QueuedPriority",
                   QueuedPriority ? std::optional<std::int64_t>(*QueuedPriority) : std::nullopt);
    Add(root, "State", Common::ToString(State));
    // Three cases are kept apart: true, false, and nil for not set.
    if (StopOnComplete)
        AddBool(root, "StopOnComplete", *StopOnComplete);
    else
        AddNil(root, "StopOnComplete");
    if (TorrentFilesSettings) {
        // An empty list still gets its element, while an absent one is written as nil below.
        auto list = Add(root, "TorrentFilesSettings", {});
        for (const auto& file : *TorrentFilesSettings) {
            auto item = list.append_child(FileItemName);
            AddString(item, "FilePath", file.FilePath);
            Add(item, "Priority", ToString(file.Priority));
        }
    } else {
        AddNil(root, "TorrentFilesSettings");
    }
    AddString(root, "TorrentName", TorrentName);
    return DataContract::ToString(document);
}

std::optional<SerializableTorrentSettings> SerializableTorrentSettings::FromXml(std::string_view text) {
    using namespace DataContract;
    pugi::xml_document document;
    if (!Parse(document, text))
        return std::nullopt;
    const auto root = document.document_element();
    if (LocalName(root) != "SerializableTorrentSettings")
        return std::nullopt;
    SerializableTorrentSettings settings;
    settings.DownloadFolder = ReadString(root, "DownloadFolder");
    // Only 0 to INT32_MAX is accepted, which keeps the cast below in range. A stored -1 or
    // 3000000000 leaves the torrent without a queue number; 0 is kept.
    if (const auto queued = ReadOptionalInt(root, "QueuedPriority");
        queued && *queued >= 0 && *queued <= INT32_MAX)
        settings.QueuedPriority = static_cast<int>(*queued);
    // An unknown word gives Stopped, so a torrent with an unreadable state is not started by the
    // restore.
    if (const auto state = ReadString(root, "State"))
        settings.State = ParseTorrentState(*state).value_or(Common::TorrentState::Stopped);
    settings.StopOnComplete = ReadOptionalBool(root, "StopOnComplete");
    if (const auto list = Child(root, "TorrentFilesSettings"); list && !IsNil(list)) {
        std::vector<SerializableTorrentFileSettings> files;
        // Each child element counts as an item whatever its name; text and comment nodes are
        // skipped.
        for (auto item = list.first_child(); item; item = item.next_sibling()) {
            if (item.type() != pugi::node_element)
                continue;
            SerializableTorrentFileSettings file;
            file.FilePath = ReadString(item, "FilePath");
            // An unknown word gives DoNotDownload, the same value a missing one leaves.
            if (const auto priority = ReadString(item, "Priority"))
                file.Priority = ParsePriority(*priority).value_or(Common::Priority::DoNotDownload);
            files.push_back(std::move(file));
        }
        settings.TorrentFilesSettings = std::move(files);
    }
    settings.TorrentName = ReadString(root, "TorrentName");
    return settings;
}

} // namespace Kelvane::GUI::DataModel
