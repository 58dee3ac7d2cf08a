/*
 * Answers the app-wide feature flags from the attached manager's mask and passes mask changes on
 * as one bool event per flag. The data shared by all callers sits in one object behind Shared(),
 * whose mutex guards just the manager pointer. Two setters cover changes made locally; they raise
 * their event only when the value really differs.
 */
#include "app/Globals.hpp"

#include "app/SerializableEngineSettings.hpp"

#include <mutex>

namespace Kelvane::GUI::Common {

using Remote::ObjectModel::Features;
using Remote::ObjectModel::Has;

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<Remote::RemoteSettingsManager> manager;
    std::atomic<bool> backgroundDownloadAllowed{true};
    Platform::Event<bool> backgroundDownloadAllowedChanged;
    Platform::Event<bool> exitAppEnabledChanged;
    Platform::Event<bool> searchFeatureEnabledChanged;
    Platform::Event<bool> searchProvidersFeatureEnabledChanged;
    Platform::Event<bool> backgroundDownloadEnabledChanged;
};

State& Shared() {
    // Allocated once and never freed, so a flag or event used while statics are torn down still
    // finds it.
    static State* state = new State();
    return *state;
}

} // namespace

// Each call subscribes again, so attaching one manager twice would deliver its changes twice. The
// pointer is stored first, so a handler that reads a flag finds the manager. Null clears the
// pointer and subscribes nothing.
void Globals::Attach(const std::shared_ptr<Remote::RemoteSettingsManager>& manager) {
    {
        std::lock_guard lock(Shared().mutex);
        Shared().manager = manager;
    }
    if (manager)
        manager->FeaturesChanged.Subscribe([](Features mask) { OnFeaturesChanged(mask); });
}

std::shared_ptr<Remote::RemoteSettingsManager> Globals::RemoteSettingsManager() {
    std::lock_guard lock(Shared().mutex);
    return Shared().manager;
}

Platform::Event<bool>& Globals::BackgroundDownloadAllowedChanged() {
    return Shared().backgroundDownloadAllowedChanged;
}
Platform::Event<bool>& Globals::ExitAppEnabledChanged() {
    return Shared().exitAppEnabledChanged;
}
Platform::Event<bool>& Globals::SearchFeatureEnabledChanged() {
    return Shared().searchFeatureEnabledChanged;
}
Platform::Event<bool>& Globals::SearchProvidersFeatureEnabledChanged() {
    return Shared().searchProvidersFeatureEnabledChanged;
}
Platform::Event<bool>& Globals::BackgroundDownloadEnabledChanged() {
    return Shared().backgroundDownloadEnabledChanged;
}

Features Globals::CurrentFeatures() {
    const auto manager = RemoteSettingsManager();
    return manager ? manager->CurrentFeatures() : Features::Search;
}

bool Globals::IsSearchProvidersFeatureEnabled() {
    return Has(CurrentFeatures(), Features::SearchProviders);
}
bool Globals::IsExitAppEnabled() {
    return Has(CurrentFeatures(), Features::ExitApp);
}

// Needs both the remote bit and the local switch: mask 3 with the switch off gives false.
bool Globals::IsBackgroundDownloadAllowed() {
    return Has(CurrentFeatures(), Features::BackgroundDownload) && Shared().backgroundDownloadAllowed.load();
}

void Globals::SetIsBackgroundDownloadAllowed(bool value) {
    // exchange returns the old value in one step, so of two threads setting the same new value
    // just one raises the event.
    if (Shared().backgroundDownloadAllowed.exchange(value) != value)
        Shared().backgroundDownloadAllowedChanged.Raise(value);
}

void Globals::SetIsBackgroundDownloadEnabled(DataModel::SerializableEngineSettings& settings, bool value) {
    if (settings.IsBackgroundDownloadEnabled() == value)
        return;
    settings.SetIsBackgroundDownloadEnabled(value);
    Shared().backgroundDownloadEnabledChanged.Raise(value);
}

// Raises all four events on every call, even where a bit stayed the same. Mask 5 sends true for
// ExitApp and Search and false for the other two.
void Globals::OnFeaturesChanged(Features mask) {
    auto& state = Shared();
    state.backgroundDownloadAllowedChanged.Raise(Has(mask, Features::BackgroundDownload));
    state.exitAppEnabledChanged.Raise(Has(mask, Features::ExitApp));
    state.searchFeatureEnabledChanged.Raise(Has(mask, Features::Search));
    state.searchProvidersFeatureEnabledChanged.Raise(Has(mask, Features::SearchProviders));
}

} // namespace Kelvane::GUI::Common
