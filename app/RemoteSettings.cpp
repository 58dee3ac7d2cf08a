/*
 * Reads feature switches from a small XML document, folds them into a bit mask and announces
 * changes. A load applies the cached copy first, then tries the primary and the fallback URL in
 * turn; the first good document, or else the cached one, is applied as the final result.
 * DownloadAsync turns a failed fetch into an empty result, which is what moves LoadNow on to the
 * next source. The current document sits behind mutex_, and events are raised after that lock is
 * released.
 */
#include "app/RemoteSettings.hpp"

#include "app/DataContract.hpp"
#include "app/SettingsStore.hpp"
#include "app/Tracker.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/HttpService.hpp"
#include "platform/TaskExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <sstream>
#include <stdexcept>

namespace Kelvane::GUI::Remote::ObjectModel {

namespace {

struct Switch {
    const char* Name;
    bool RemoteSettings::*Member;
};

// Pairs each element name with its field, so ToXml and FromXml cannot disagree on a name; the row
// order is the order written. Mask does not use this table, so a new switch that needs a bit must
// be added there as well.
constexpr Switch Switches[] = {
    {"Search", &RemoteSettings::Search},
    {"BackgroundDownload", &RemoteSettings::BackgroundDownload},
    {"ExitApp", &RemoteSettings::ExitApp},
    {"DisablePornFilter", &RemoteSettings::DisablePornFilter},
    {"RestoreAppButton", &RemoteSettings::RestoreAppButton},
    {"SearchProviders", &RemoteSettings::SearchProviders},
    {"SearchProvider_Torrentz2", &RemoteSettings::SearchProvider_Torrentz2},
    {"SearchProvider_TorrentzEu", &RemoteSettings::SearchProvider_TorrentzEu},
    {"SearchProvider_PirateBay", &RemoteSettings::SearchProvider_PirateBay},
};

} // namespace

// Adds one bit per switch that is on: Search, ExitApp and SearchProviders give 1 + 4 + 32 = 37.
// Two documents that differ only in fields without a bit have equal masks, and Apply then sees no
// feature change.
Features RemoteSettings::Mask() const {
    Features mask = Features::None;
    if (Search)
        mask = mask | Features::Search;
    if (BackgroundDownload)
        mask = mask | Features::BackgroundDownload;
    if (ExitApp)
        mask = mask | Features::ExitApp;
    if (DisablePornFilter)
        mask = mask | Features::DisablePornFilter;
    if (RestoreAppButton)
        mask = mask | Features::RestoreAppButton;
    if (SearchProviders)
        mask = mask | Features::SearchProviders;
    if (SearchProvider_TorrentzEu)
        mask = mask | Features::SearchProvider_Torrentz;
    if (SearchProvider_PirateBay)
        mask = mask | Features::SearchProvider_PirateBay;
    return mask;
}

std::string RemoteSettings::ToXml() const {
    pugi::xml_document document;
    auto root = document.append_child("RemoteSettings");
    for (const auto& entry : Switches)
        DataContract::AddBool(root, entry.Name, this->*entry.Member);
    if (GoogleAnalytics_TrackingId)
        DataContract::Add(root, "GoogleAnalytics_TrackingId", *GoogleAnalytics_TrackingId);
    if (HockeyApp_AppId)
        DataContract::Add(root, "HockeyApp_AppId", *HockeyApp_AppId);
    DataContract::AddBool(root, "HockeyApp_CustomEventsEnabled", HockeyApp_CustomEventsEnabled);
    return DataContract::ToString(document);
}

// Returns nothing when the text does not parse or the root has another name, so some other
// well-formed XML is not taken for settings with everything off. A switch that yields no value
// becomes false.
std::optional<RemoteSettings> RemoteSettings::FromXml(std::string_view text) {
    pugi::xml_document document;
    if (!DataContract::Parse(document, text))
        return std::nullopt;
    const auto root = document.document_element();
    if (DataContract::LocalName(root) != "RemoteSettings")
        return std::nullopt;
    RemoteSettings settings;
    for (const auto& entry : Switches)
        settings.*entry.Member = DataContract::ReadOptionalBool(root, entry.Name).value_or(false);
    settings.GoogleAnalytics_TrackingId = DataContract::ReadString(root, "GoogleAnalytics_TrackingId");
    settings.HockeyApp_AppId = DataContract::ReadString(root, "HockeyApp_AppId");
    settings.HockeyApp_CustomEventsEnabled = DataContract::ReadBool(root, "HockeyApp_CustomEventsEnabled");
    return settings;
}

} // namespace Kelvane::GUI::Remote::ObjectModel

namespace Kelvane::GUI::Remote {

using Framework::Log::VidavOvudaDirovo;
using ObjectModel::Features;
using ObjectModel::RemoteSettings;

// An empty base leaves its URL empty, which LoadNow tests to skip that source. A null tracker is
// replaced by a default one, so the delayed reports can call it without a check.
RemoteSettingsManager::RemoteSettingsManager(std::string primaryBase, std::string fallbackBase,
                                             std::shared_ptr<Analytics::Tracker> tracker)
    : primaryUrl_(primaryBase.empty() ? std::string() : UrlOf(primaryBase, "featureSettings.xml")),
      fallbackUrl_(fallbackBase.empty() ? std::string() : UrlOf(fallbackBase, "featureSettings.xml")),
      tracker_(tracker ? std::move(tracker) : std::make_shared<Analytics::Tracker>()) {}

std::string RemoteSettingsManager::VersionSegment() {
    return std::to_string(HALVORN_VERSION_MAJOR) + "." + std::to_string(HALVORN_VERSION_MINOR) + "." +
           std::to_string(HALVORN_VERSION_PATCH) + ".x";
}

// Adds the slash only when the base lacks one: "base" and "base/" both give
// "base/0.6.0.x/featureSettings.xml" for version 0.6.0.
std::string RemoteSettingsManager::UrlOf(const std::string& base, std::string_view document) {
    std::string url = base;
    if (!url.empty() && url.back() != '/')
        url += '/';
    return url + VersionSegment() + "/" + std::string(document);
}

std::optional<RemoteSettings> RemoteSettingsManager::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

Features RemoteSettingsManager::CurrentFeatures() const {
    std::lock_guard lock(mutex_);
    return current_ ? current_->Mask() : Features::Search;
}

// The work captures this, so the manager must stay alive until the returned task completes.
Platform::Task<void> RemoteSettingsManager::LoadAsync() {
    return Platform::TaskExtensions::RunSafe([this] { LoadNow(); });
}

// Compares masks to decide on FeaturesChanged. With no document yet the old mask is Search (1): a
// cached document with only Search on raises nothing, while one that also has ExitApp on gives 5
// and raises the event. The document is stored before the event, so handlers that ask for the
// current features get the new ones.
void RemoteSettingsManager::Apply(const RemoteSettings& document, bool raiseLoaded) {
    Features before;
    {
        std::lock_guard lock(mutex_);
        before = current_ ? current_->Mask() : Features::Search;
        // A cached document that changes nothing is not made current yet.
        if (raiseLoaded || document.Mask() != before)
            current_ = document;
    }
    // Only the loading task writes, one step after another, so the events keep
    // their order without a lock held while handlers run.
    if (document.Mask() != before)
        FeaturesChanged.Raise(document.Mask());
    if (raiseLoaded)
        Loaded.Raise(document);
}

// The cached copy is applied before any network wait, so its features take effect even when both
// endpoints are slow. Get blocks this task until a download ends, which keeps the sources strictly
// one after another.
void RemoteSettingsManager::LoadNow() {
    const auto cached = SettingsStore::Load<RemoteSettings>(CacheFileName);
    if (cached)
        Apply(*cached, false);
    std::optional<RemoteSettings> chosen;
    if (!primaryUrl_.empty())
        chosen = DownloadAsync(primaryUrl_).Get();
    if (!chosen && !fallbackUrl_.empty())
        chosen = DownloadAsync(fallbackUrl_).Get();
    // The cached document is applied a second time here. Its mask is in force already, so just
    // Loaded is raised. With no cache either, nothing is raised and the features stay as they
    // were.
    if (!chosen)
        chosen = cached;
    if (!chosen)
        return;
    Apply(*chosen, true);
}

Platform::Task<std::optional<RemoteSettings>> RemoteSettingsManager::DownloadAsync(const std::string& url) {
    Platform::HttpRequest request;
    request.Url = url;
    request.MaxBodyBytes = MaxBytes;
    request.TotalTimeout = std::chrono::milliseconds(TimeoutMs);
    request.ConnectTimeout = std::chrono::milliseconds(TimeoutMs);
    // The continuation holds copies of the tracker and the URL instead of this, so it and its
    // delayed reports do not depend on the manager's lifetime.
    auto tracker = tracker_;
    return Platform::HttpService::Shared().SendAsync(request).ContinueWith(
        [url, tracker](const Platform::Task<Platform::HttpResponse>& done) -> std::optional<RemoteSettings> {
            // Everything that can go wrong, from Get throwing to a bad status or a wrong document,
            // ends in the one catch below, which reports it and returns nothing.
            try {
                const auto response = done.Get();
                if (!response.Completed())
                    throw std::runtime_error(response.ErrorText.empty() ? "the request failed"
                                                                        : response.ErrorText);
                if (response.Status < 200 || response.Status > 299)
                    throw std::runtime_error("status " + std::to_string(response.Status));
                auto document = RemoteSettings::FromXml(response.BodyText());
                if (!document)
                    throw std::runtime_error("the document is not remote settings");
                // The cache gets the parsed document written out again, not the bytes received, so
                // elements FromXml does not read are dropped. The save is not waited for.
                const auto text = document->ToXml();
                if (!text.empty())
                    SettingsStore::SaveBytesAsync(CacheFileName, SettingsStore::ToBytes(text));
                // The report is put off by ReportDelay without holding up the result, which is
                // returned at once.
                Platform::Delay(ReportDelay).OnCompleted([tracker, url](const Platform::Task<void>&) {
                    tracker->TrackEvent("diagnostics", "Successfully loaded remote settings", url, 1);
                });
                return document;
            } catch (...) {
                // Taken here because the delayed callback runs after this catch block has ended,
                // when std::current_exception would no longer give this failure.
                auto failure = std::current_exception();
                VidavOvudaDirovo::Log.Warn("Failed loading remote settings from " + url + ": " +
                                           Platform::ExceptionExtensions::GetMessage(failure));
                Platform::Delay(ReportDelay)
                    .OnCompleted([tracker, url, failure](const Platform::Task<void>&) {
                        tracker->TrackEvent("diagnostics", "Failed loading remote settings", url, 1);
                        tracker->TrackException(failure,
                                                "Failed loading remote settings: " +
                                                    Platform::ExceptionExtensions::GetFullText(failure),
                                                false);
                    });
                return std::nullopt;
            }
        });
}

} // namespace Kelvane::GUI::Remote
