// The app-wide feature flags that pages read, and their change events. The
// flags follow the remote settings (RemoteSettingsManager::FeaturesChanged);
// the events carry the new value (a null sender in the design).
#pragma once

#include "app/RemoteSettings.hpp"
#include "platform/Event.hpp"

#include <atomic>
#include <memory>

namespace Kelvane::GUI::DataModel {
class SerializableEngineSettings;
}

namespace Kelvane::GUI::Common {

class Globals {
public:
    // Follows the manager's FeaturesChanged from now on (the app calls it once).
    static void Attach(const std::shared_ptr<Remote::RemoteSettingsManager>& manager);
    static std::shared_ptr<Remote::RemoteSettingsManager> RemoteSettingsManager();

    static Platform::Event<bool>& BackgroundDownloadAllowedChanged();
    static Platform::Event<bool>& ExitAppEnabledChanged();
    static Platform::Event<bool>& SearchFeatureEnabledChanged();
    static Platform::Event<bool>& SearchProvidersFeatureEnabledChanged();
    static Platform::Event<bool>& BackgroundDownloadEnabledChanged();

    static Remote::ObjectModel::Features CurrentFeatures();
    static bool IsSearchFeatureEnabled() { return true; }
    static bool IsSearchProvidersFeatureEnabled();
    static bool IsExitAppEnabled();
    static bool IsBackgroundDownloadAllowed();
    static void SetIsBackgroundDownloadAllowed(bool value);
    static bool IsBackgroundDownloadEnabled() { return true; }
    static void SetIsBackgroundDownloadEnabled(DataModel::SerializableEngineSettings& settings, bool value);

    // The handler of FeaturesChanged.
    static void OnFeaturesChanged(Remote::ObjectModel::Features mask);
};

} // namespace Kelvane::GUI::Common
