/*
 * Turns usage events, exceptions and page views into records and hands them to a sink on the
 * worker pool. The Track methods fill a record and pass it to Dispatch, which takes a copy of the
 * configured services, addresses the record to each enabled one and posts it. mutex_ guards the
 * services and the sampling counters; it has to be free when Dispatch is called, which locks it
 * again.
 */
#include "app/Tracker.hpp"

#include "platform/ExceptionExtensions.hpp"
#include "platform/LogFailure.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <clocale>
#include <cstdlib>
#include <sys/utsname.h>

namespace Kelvane::Analytics {

using Framework::Log::VidavOvudaDirovo;

void LoggingSink::Send(const AnalyticsRecord& record) {
    const char* service =
        record.Target == AnalyticsRecord::Service::GoogleAnalytics ? "GoogleAnalytics" : "HockeyApp";
    switch (record.RecordKind) {
    case AnalyticsRecord::Kind::Event:
        VidavOvudaDirovo::Log.Info(std::string("Analytics ") + service + " event: " + record.Category +
                                   " / " + record.Action + " / " + record.Label + " / " +
                                   std::to_string(record.Value));
        break;
    case AnalyticsRecord::Kind::Exception:
        VidavOvudaDirovo::Log.Info(std::string("Analytics ") + service + " exception: " + record.Description +
                                   (record.IsFatal ? " (fatal)" : ""));
        break;
    case AnalyticsRecord::Kind::PageView:
        VidavOvudaDirovo::Log.Info(std::string("Analytics ") + service + " page view: " + record.Page);
        break;
    }
}

void RecordingSink::Send(const AnalyticsRecord& record) {
    {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    // Notified after the lock is released, so a woken waiter does not at once block on it.
    arrived_.notify_all();
}

std::vector<AnalyticsRecord> RecordingSink::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool RecordingSink::WaitForCount(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The count is tested under the lock before the first wait and after each wake-up, so records
    // that came earlier count too.
    return arrived_.wait_for(lock, bound, [&] { return records_.size() >= count; });
}

Tracker::Tracker(std::shared_ptr<ITrackerSink> sink) : sink_(std::move(sink)) {}

void Tracker::Configure(const std::string& appName, const std::string& googleAnalyticsTrackingId,
                        const std::string& hockeyAppId, bool customEventsEnabled) {
    // All values change under one lock, so Dispatch sees either the old services or the new ones.
    // An empty id switches its service off.
    std::lock_guard lock(mutex_);
    appName_ = appName;
    services_ = Services{googleAnalyticsTrackingId, hockeyAppId, customEventsEnabled};
}

bool Tracker::IsConfigured() const {
    std::lock_guard lock(mutex_);
    return !services_.GoogleAnalyticsId.empty() || !services_.HockeyAppId.empty();
}

Tracker::Services Tracker::Current() const {
    std::lock_guard lock(mutex_);
    return services_;
}

void Tracker::Post(AnalyticsRecord record) {
    // sink_ is set only in the constructor and is read without the lock; the shared copy keeps the
    // sink alive if the tracker goes before the task runs.
    auto sink = sink_;
    Platform::Detail::PostToPool([sink, record = std::move(record)] {
        // A throwing sink loses this record only; the failure is logged and does not leave the
        // task.
        try {
            sink->Send(record);
        } catch (...) {
            Platform::LogCurrentFailure("Analytics send failed: ");
        }
    });
}

void Tracker::Dispatch(AnalyticsRecord record) {
    const auto services = Current();
    if (!services.GoogleAnalyticsId.empty()) {
        record.Target = AnalyticsRecord::Service::GoogleAnalytics;
        // Posted as a copy, because the HockeyApp part below changes the same record: an event
        // with value 50 goes out as 50 here and as 1 there.
        Post(record);
    }
    // HockeyApp hears nothing unless its custom events are on.
    if (!services.HockeyAppId.empty() && services.CustomEvents) {
        record.Target = AnalyticsRecord::Service::HockeyApp;
        if (record.RecordKind == AnalyticsRecord::Kind::Event)
            record.Value = 1; // the custom event's metric
        Post(std::move(record));
    }
}

void Tracker::TrackEvent(const std::string& category, const std::string& action, const std::string& label,
                         int value) {
    AnalyticsRecord record;
    record.RecordKind = AnalyticsRecord::Kind::Event;
    record.Category = category;
    record.Action = action;
    record.Label = label;
    record.Value = value;
    Dispatch(std::move(record));
}

void Tracker::TrackException(const std::exception_ptr& failure, const std::string& description,
                             bool isFatal) {
    AnalyticsRecord record;
    record.RecordKind = AnalyticsRecord::Kind::Exception;
    record.Description = description;
    record.IsFatal = isFatal;
    if (failure)
        record.Label = Platform::ExceptionExtensions::GetMessage(failure);
    Dispatch(std::move(record));
}

void Tracker::TrackPageView(const std::string& page) {
    AnalyticsRecord record;
    record.RecordKind = AnalyticsRecord::Kind::PageView;
    record.Page = page;
    Dispatch(std::move(record));
}

void Tracker::TrackSampledEvent(const std::string& category, const std::string& action,
                                const std::string& label, int n) {
    bool send = false;
    {
        std::lock_guard lock(mutex_);
        // A new triple starts at 1, and reaching n sends and resets to 0. With n = 3 the third
        // call sends, then the sixth. Calls count even while no service is configured.
        auto [entry, added] = sampledCounts_.try_emplace({category, action, label}, 1);
        if (!added && ++entry->second >= n) {
            entry->second = 0;
            send = true;
        }
    }
    if (send)
        TrackEvent(category, action, label, n);
}

// An empty action is ignored like a false condition. The action runs later on another thread, so
// what it refers to has to live until then; its exceptions are logged, not passed back.
void Tracker::RunIf(bool condition, std::function<void()> action) {
    if (!condition || !action)
        return;
    Platform::Detail::PostToPool([action = std::move(action)] {
        try {
            action();
        } catch (...) {
            Platform::LogCurrentFailure("Tracker.RunIf: ");
        }
    });
}

Platform::Task<void> Tracker::SendSystemInfoAsync() {
    // The task captures the bare tracker pointer, so the tracker has to live until it ends. Its
    // end means that the events were dispatched, not that the sink has them.
    return Platform::RunTask([this] {
        // Zeroed first, so the fields are empty strings if uname fails.
        utsname name{};
        ::uname(&name);
        // Null when LANG is unset, and a std::string must not be built from null.
        const char* locale = std::getenv("LANG");
        TrackEvent("systeminfo", "SystemFamily", name.sysname, 1);
        TrackEvent("systeminfo", "SystemVersion", name.release, 1);
        TrackEvent("systeminfo", "DeviceManufacturer", "", 1);
        TrackEvent("systeminfo", "DeviceModel", "", 1);
        TrackEvent("systeminfo", "ProcessorArchitecture", name.machine, 1);
        TrackEvent("systeminfo", "SelectedLocale", locale ? locale : "", 1);
    });
}

} // namespace Kelvane::Analytics
