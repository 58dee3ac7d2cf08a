// The app's one configuration object, saved as "EngineSettings.config" in the
// local data folder. It is the engine's own settings object (the ClientEngine
// reads the speed limits, listen port and encryption preference from it at
// every use), extended with the app's switches.
//
// Threads: the engine's loops read while the app (settings page, folder
// check) writes, so every value is an atomic or sits behind a lock; ToXml
// takes a snapshot.
//
// The file lists the five engine members first (namespace Kelvane.Client),
// then the app's members in alphabetical order (Kelvane.GUI.DataModel).
// Reading is tolerant: a member missing from the file reads as 0, false or
// null (not as its default), unknown elements are ignored. The connection
// limits and the allowed encryption are not saved and never change by loading.
#pragma once

#include "engine/client/EngineSettings.hpp"
#include "platform/Task.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::GUI::DataModel {

// How the custom page background is stretched.
enum class Stretch : int { None = 0, Fill = 1, Uniform = 2, UniformToFill = 3 };
std::string_view ToString(Stretch value);
std::optional<Stretch> ParseStretch(std::string_view text);

class SerializableEngineSettings : public Client::EngineSettings {
public:
    static constexpr const char* FileName = "EngineSettings.config";
    static constexpr int DefaultListenPort = 52138;

    // The defaults of a fresh install.
    SerializableEngineSettings();

    // The process's settings: loaded from the file on first use (under a lock,
    // so concurrent first users get the same object), the same object afterwards.
    static std::shared_ptr<SerializableEngineSettings> Instance();
    // A fresh object from the file in the current local data folder (defaults
    // when there is none or it cannot be read). Tests and tools use it.
    static std::shared_ptr<SerializableEngineSettings> Load();
    // Saves a snapshot through the settings store; false after a logged failure.
    Platform::Task<bool> SaveAsync() const;

    std::string ToXml() const;
    // Copies the saved members of the document over the defaults (absent ones
    // as zero values); none when the text is not a settings document.
    static std::optional<std::shared_ptr<SerializableEngineSettings>> FromXml(std::string_view text);
    // Copies every saved member from another object (what loading does).
    void CopySavedMembersFrom(const SerializableEngineSettings& other);

    // App members.
    bool EnableLogging() const { return enableLogging_.load(); }
    void SetEnableLogging(bool value) { enableLogging_.store(value); }
    Stretch BackgroundFillMode() const { return backgroundFillMode_.load(); }
    void SetBackgroundFillMode(Stretch value) { backgroundFillMode_.store(value); }
    std::optional<std::string> BackgroundFilePath() const;
    void SetBackgroundFilePath(std::optional<std::string> value);
    bool IsBackgroundDownloadEnabled() const { return isBackgroundDownloadEnabled_.load(); }
    void SetIsBackgroundDownloadEnabled(bool value) { isBackgroundDownloadEnabled_.store(value); }
    bool HideBackgroundDownloadOnMainPage() const { return hideBackgroundDownloadOnMainPage_.load(); }
    void SetHideBackgroundDownloadOnMainPage(bool value) { hideBackgroundDownloadOnMainPage_.store(value); }
    bool SelectFiles() const { return selectFiles_.load(); }
    void SetSelectFiles(bool value) { selectFiles_.store(value); }
    bool IsUpnpNatPortMappingEnabled() const { return isUpnpNatPortMappingEnabled_.load(); }
    void SetIsUpnpNatPortMappingEnabled(bool value) { isUpnpNatPortMappingEnabled_.store(value); }
    bool StopTorrentOnComplete() const { return stopTorrentOnComplete_.load(); }
    void SetStopTorrentOnComplete(bool value) { stopTorrentOnComplete_.store(value); }
    // Download-queue limit; 0 = no limit.
    int MaxSimultaneousDownloads() const { return maxSimultaneousDownloads_.load(); }
    void SetMaxSimultaneousDownloads(int value) { maxSimultaneousDownloads_.store(value); }

    // Where remote feature settings are fetched from (not saved; empty = never
    // fetched). The app's build sets them; tests point them at loopback.
    std::string RemoteSettingsPrimaryUrl() const;
    std::string RemoteSettingsFallbackUrl() const;
    void SetRemoteSettingsUrls(std::string primary, std::string fallback);

private:
    std::atomic<bool> enableLogging_{false};
    std::atomic<Stretch> backgroundFillMode_{Stretch::UniformToFill};
    std::atomic<bool> isBackgroundDownloadEnabled_{false};
    std::atomic<bool> hideBackgroundDownloadOnMainPage_{false};
    std::atomic<bool> selectFiles_{true};
    std::atomic<bool> isUpnpNatPortMappingEnabled_{false};
    std::atomic<bool> stopTorrentOnComplete_{false};
    std::atomic<int> maxSimultaneousDownloads_{0};

    mutable std::mutex mutex_; // guards the texts below
    std::optional<std::string> backgroundFilePath_;
    std::string remotePrimaryUrl_;
    std::string remoteFallbackUrl_;
};

} // namespace Kelvane::GUI::DataModel
