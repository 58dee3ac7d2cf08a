/*
 * Holds the app's saved settings and moves them to and from an XML file. Load starts from a
 * default object and copies the saved members over it when the file can be read, and Instance
 * keeps the one object the process shares. ToXml, FromXml and CopySavedMembersFrom must name the
 * same members: one missing from any of them is lost between a save and the next start.
 */
#include "app/SerializableEngineSettings.hpp"

#include "app/DataContract.hpp"
#include "app/SettingsStore.hpp"

#include <array>
#include <utility>

namespace Kelvane::GUI::DataModel {

namespace {

constexpr std::string_view OwnNamespace = "Kelvane.GUI.DataModel";
constexpr std::string_view EngineNamespace = "Kelvane.Client";
// A name's position is the numeric value of its Stretch, since both conversions below go by index;
// reordering one side alone would change what saved files mean.
constexpr std::array<std::string_view, 4> StretchNames{"None", "Fill", "Uniform", "UniformToFill"};

// Turns a number that does not fit an int into 0 instead of letting it wrap: 3000000000 gives 0,
// where a plain cast would give -1294967296. For MaxSimultaneousDownloads that 0 means no limit.
int ToInt(std::int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX)
        return 0;
    return static_cast<int>(value);
}

} // namespace

std::string_view ToString(Stretch value) {
    // The cast to an unsigned type makes a negative value very large, so the single test below
    // catches values on both sides of the range and they are written as "None".
    const auto index = static_cast<std::size_t>(value);
    return index < StretchNames.size() ? StretchNames[index] : "None";
}

// Matches the whole name and its case, so "fill" finds nothing; FromXml then falls back to None.
std::optional<Stretch> ParseStretch(std::string_view text) {
    for (std::size_t i = 0; i < StretchNames.size(); ++i)
        if (StretchNames[i] == text)
            return static_cast<Stretch>(i);
    return std::nullopt;
}

SerializableEngineSettings::SerializableEngineSettings() : Client::EngineSettings("", DefaultListenPort) {}

// The lock is held through the first Load, so callers that arrive together wait and get the same
// object. If Load throws, the pointer stays empty and the next call tries again.
std::shared_ptr<SerializableEngineSettings> SerializableEngineSettings::Instance() {
    static std::mutex mutex;
    static std::shared_ptr<SerializableEngineSettings> instance;
    std::lock_guard lock(mutex);
    if (!instance)
        instance = Load();
    return instance;
}

// A missing file, unreadable XML or a foreign root leaves the defaults of a new object in place,
// so the result is never null.
std::shared_ptr<SerializableEngineSettings> SerializableEngineSettings::Load() {
    auto settings = std::make_shared<SerializableEngineSettings>();
    if (const auto bytes = SettingsStore::ReadBytes(FileName)) {
        if (const auto loaded =
                FromXml(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
            settings->CopySavedMembersFrom(**loaded);
    }
    return settings;
}

Platform::Task<bool> SerializableEngineSettings::SaveAsync() const {
    return SettingsStore::SaveAsync(FileName, *this);
}

// Returns a copy made under the lock, because a reference could be read while the setter replaces
// the string on another thread.
std::optional<std::string> SerializableEngineSettings::BackgroundFilePath() const {
    std::lock_guard lock(mutex_);
    return backgroundFilePath_;
}

void SerializableEngineSettings::SetBackgroundFilePath(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    backgroundFilePath_ = std::move(value);
}

std::string SerializableEngineSettings::RemoteSettingsPrimaryUrl() const {
    std::lock_guard lock(mutex_);
    return remotePrimaryUrl_;
}

std::string SerializableEngineSettings::RemoteSettingsFallbackUrl() const {
    std::lock_guard lock(mutex_);
    return remoteFallbackUrl_;
}

// These two URLs are in neither ToXml nor CopySavedMembersFrom, so a settings file does not carry
// them and Load leaves them as a new object has them.
void SerializableEngineSettings::SetRemoteSettingsUrls(std::string primary, std::string fallback) {
    std::lock_guard lock(mutex_);
    remotePrimaryUrl_ = std::move(primary);
    remoteFallbackUrl_ = std::move(fallback);
}

// Goes through the getters and setters one member at a time, so another thread could see a mix of
// old and new values; Load calls it before the object is shared. The background path's getter
// releases its lock before the setter takes one, so two objects' mutexes are not held together
// there.
void SerializableEngineSettings::CopySavedMembersFrom(const SerializableEngineSettings& other) {
    SetListenPort(other.ListenPort());
    SetGlobalMaxDownloadSpeed(other.GlobalMaxDownloadSpeed());
    SetGlobalMaxUploadSpeed(other.GlobalMaxUploadSpeed());
    SetSavePath(other.SavePath());
    SetEnableLogging(other.EnableLogging());
    SetBackgroundFilePath(other.BackgroundFilePath());
    SetBackgroundFillMode(other.BackgroundFillMode());
    SetIsBackgroundDownloadEnabled(other.IsBackgroundDownloadEnabled());
    SetSelectFiles(other.SelectFiles());
    SetPreferEncryption(other.PreferEncryption());
    SetIsUpnpNatPortMappingEnabled(other.IsUpnpNatPortMappingEnabled());
    SetStopTorrentOnComplete(other.StopTorrentOnComplete());
    SetHideBackgroundDownloadOnMainPage(other.HideBackgroundDownloadOnMainPage());
    SetMaxSimultaneousDownloads(other.MaxSimultaneousDownloads());
}

// Writes the engine's members first, in their own namespace, then this class's members, each group
// in alphabetical order. A new element belongs at its alphabetical place in its group to keep that
// layout.
std::string SerializableEngineSettings::ToXml() const {
    using namespace DataContract;
    pugi::xml_document document;
    auto root = CreateRoot(document, "SerializableEngineSettings", OwnNamespace);
    AddInt(root, "GlobalMaxDownloadSpeed", GlobalMaxDownloadSpeed(), EngineNamespace);
    AddInt(root, "GlobalMaxUploadSpeed", GlobalMaxUploadSpeed(), EngineNamespace);
    AddInt(root, "ListenPort", ListenPort(), EngineNamespace);
    AddBool(root, "PreferEncryption", PreferEncryption(), EngineNamespace);
    AddString(root, "SavePath", SavePath(), EngineNamespace);
    AddString(root, "BackgroundFilePath", BackgroundFilePath());
    Add(root, "BackgroundFillMode", ToString(BackgroundFillMode()));
    AddBool(root, "EnableLogging", EnableLogging());
    AddBool(root, "HideBackgroundDownloadOnMainPage", HideBackgroundDownloadOnMainPage());
    AddBool(root, "IsBackgroundDownloadEnabled", IsBackgroundDownloadEnabled());
    AddBool(root, "IsUpnpNatPortMappingEnabled", IsUpnpNatPortMappingEnabled());
    AddInt(root, "MaxSimultaneousDownloads", MaxSimultaneousDownloads());
    AddBool(root, "SelectFiles", SelectFiles());
    AddBool(root, "StopTorrentOnComplete", StopTorrentOnComplete());
    return DataContract::ToString(document);
}

// Builds a separate object instead of changing a live one, so a document that is refused leaves
// the caller's settings untouched.
std::optional<std::shared_ptr<SerializableEngineSettings>>
SerializableEngineSettings::FromXml(std::string_view text) {
    using namespace DataContract;
    pugi::xml_document document;
    if (!Parse(document, text))
        return std::nullopt;
    const auto root = document.document_element();
    if (LocalName(root) != "SerializableEngineSettings")
        return std::nullopt;
    auto settings = std::make_shared<SerializableEngineSettings>();
    settings->SetGlobalMaxDownloadSpeed(ToInt(ReadInt(root, "GlobalMaxDownloadSpeed")));
    settings->SetGlobalMaxUploadSpeed(ToInt(ReadInt(root, "GlobalMaxUploadSpeed")));
    // A port outside the range reads as absent (0: any free port), never as a wrapped number.
    const auto port = ReadInt(root, "ListenPort");
    // Tested as the 64-bit number before narrowing: 6881 stays, while 70000 and -5 become 0.
    // Cutting 70000 to 16 bits would have given 4464, a valid but wrong port.
    settings->SetListenPort(port >= 0 && port <= 65535 ? static_cast<int>(port) : 0);
    settings->SetPreferEncryption(ReadBool(root, "PreferEncryption"));
    settings->SetSavePath(ReadString(root, "SavePath").value_or(""));
    settings->SetBackgroundFilePath(ReadString(root, "BackgroundFilePath"));
    const auto fill = ReadString(root, "BackgroundFillMode");
    // Both a missing element and an unknown name end as None, so one bad value does not reject the
    // whole file.
    settings->SetBackgroundFillMode(fill ? ParseStretch(*fill).value_or(Stretch::None) : Stretch::None);
    settings->SetEnableLogging(ReadBool(root, "EnableLogging"));
    settings->SetHideBackgroundDownloadOnMainPage(ReadBool(root, "HideBackgroundDownloadOnMainPage"));
    settings->SetIsBackgroundDownloadEnabled(ReadBool(root, "IsBackgroundDownloadEnabled"));
    settings->SetIsUpnpNatPortMappingEnabled(ReadBool(root, "IsUpnpNatPortMappingEnabled"));
    settings->SetMaxSimultaneousDownloads(ToInt(ReadInt(root, "MaxSimultaneousDownloads")));
    settings->SetSelectFiles(ReadBool(root, "SelectFiles"));
    settings->SetStopTorrentOnComplete(ReadBool(root, "StopTorrentOnComplete"));
    return settings;
}

} // namespace Kelvane::GUI::DataModel
