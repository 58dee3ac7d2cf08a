// Remote feature settings: a small XML document on a web endpoint that
// switches features of the app on and off and names the analytics services.
// RemoteSettingsManager loads it once per process in the background: first the
// copy cached in the local data folder ("featureSettingsCache.xml"), then the
// primary endpoint, then the fallback. A fetch that fails or times out (2.5 s)
// only moves on to the next source; nothing waits for it at start-up.
//
// The switches fold into the Features mask, read through Globals.
//
// Document (plain XML, no namespace): root "RemoteSettings", one element per
// field in the order below, booleans always written as true/false, the two
// texts only when present. Missing elements keep their defaults.
#pragma once

#include "platform/Event.hpp"
#include "platform/Task.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::Analytics {
class Tracker;
}

namespace Kelvane::GUI::Remote::ObjectModel {

enum class Features : std::int32_t {
    None = 0,
    Search = 1,
    BackgroundDownload = 2,
    ExitApp = 4,
    DisablePornFilter = 8,
    RestoreAppButton = 16,
    SearchProviders = 32,
    SearchProvider_Torrentz = 64,
    SearchProvider_Rutor = 128,
    SearchProvider_PirateBay = 256,
    SearchProvider_Rutracker = 512,
    SearchProvider_KickAss = 1024,
};
constexpr Features operator|(Features a, Features b) {
    return static_cast<Features>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr bool Has(Features mask, Features flag) {
    return (static_cast<std::int32_t>(mask) & static_cast<std::int32_t>(flag)) != 0;
}

struct RemoteSettings {
    bool Search = false;
    bool BackgroundDownload = false;
    bool ExitApp = false;
    bool DisablePornFilter = false;
    bool RestoreAppButton = false;
    bool SearchProviders = false;
    bool SearchProvider_Torrentz2 = false;
    bool SearchProvider_TorrentzEu = false;
    bool SearchProvider_PirateBay = false;
    std::optional<std::string> GoogleAnalytics_TrackingId;
    std::optional<std::string> HockeyApp_AppId;
    bool HockeyApp_CustomEventsEnabled = false;

    // The switches as a mask (SearchProvider_Torrentz2 sets no bit).
    Features Mask() const;

    bool operator==(const RemoteSettings&) const = default;
    std::string ToXml() const;
    static std::optional<RemoteSettings> FromXml(std::string_view text);
};

} // namespace Kelvane::GUI::Remote::ObjectModel

namespace Kelvane::GUI::Remote {

class RemoteSettingsManager {
public:
    static constexpr const char* CacheFileName = "featureSettingsCache.xml";
    static constexpr int TimeoutMs = 2500;
    static constexpr std::size_t MaxBytes = 196608;
    static constexpr std::chrono::milliseconds ReportDelay{800};

    // The endpoints' base URLs (empty: that source is skipped); the version
    // segment ("0.6.0.x") and "/featureSettings.xml" follow.
    RemoteSettingsManager(std::string primaryBase, std::string fallbackBase,
                          std::shared_ptr<Analytics::Tracker> tracker);

    // "<major>.<minor>.<build>.x" of this build.
    static std::string VersionSegment();
    static std::string UrlOf(const std::string& base, std::string_view document);

    const std::string& PrimaryUrl() const { return primaryUrl_; }
    const std::string& FallbackUrl() const { return fallbackUrl_; }
    // None until a document is applied.
    std::optional<ObjectModel::RemoteSettings> Current() const;
    // Search only while there is no document.
    ObjectModel::Features CurrentFeatures() const;

    // Raised from the loading task, in order; handlers only post work.
    Platform::Event<ObjectModel::Features> FeaturesChanged;
    Platform::Event<const ObjectModel::RemoteSettings&> Loaded;

    // The whole load (cache, primary, fallback); completes when done, never fails.
    Platform::Task<void> LoadAsync();
    // One source: the document, or none after a reported failure. A good
    // download replaces the cache.
    Platform::Task<std::optional<ObjectModel::RemoteSettings>> DownloadAsync(const std::string& url);

private:
    void LoadNow();
    void Apply(const ObjectModel::RemoteSettings& document, bool raiseLoaded);

    std::string primaryUrl_;
    std::string fallbackUrl_;
    std::shared_ptr<Analytics::Tracker> tracker_;
    mutable std::mutex mutex_;
    std::optional<ObjectModel::RemoteSettings> current_;
};

} // namespace Kelvane::GUI::Remote
