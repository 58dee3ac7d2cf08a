// The app's one analytics wrapper. Every usage event, page view and reported
// exception goes through Tracker, which forwards it to the services named by
// the remote settings (a Google Analytics tracking id, a HockeyApp id with its
// custom-events switch). Here those services are a local stand-in: nothing
// leaves the machine. Each record goes to the tracker's sink, a LoggingSink
// (the log) by default, a RecordingSink in tests.
//
// Until Configure runs (at the first RemoteSettingsManager::Loaded) every call
// does nothing. Calls return at once; sends run on worker-pool tasks, so
// records may reach the sink in another order than they were made.
#pragma once

#include "platform/Task.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace Kelvane::Analytics {

struct AnalyticsRecord {
    enum class Kind { Event, Exception, PageView };
    enum class Service { GoogleAnalytics, HockeyApp };

    Kind RecordKind = Kind::Event;
    Service Target = Service::GoogleAnalytics;
    std::string Category;
    std::string Action;
    std::string Label;
    int Value = 0;
    std::string Description; // exceptions
    bool IsFatal = false;    // exceptions
    std::string Page;        // page views
};

class ITrackerSink {
public:
    virtual ~ITrackerSink() = default;
    virtual void Send(const AnalyticsRecord& record) = 0;
};

// Writes each record to the log (Info).
class LoggingSink final : public ITrackerSink {
public:
    void Send(const AnalyticsRecord& record) override;
};

// Keeps every record, for tests.
class RecordingSink final : public ITrackerSink {
public:
    void Send(const AnalyticsRecord& record) override;
    std::vector<AnalyticsRecord> Records() const;
    // Waits until at least count records arrived; false at the time bound.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds bound) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<AnalyticsRecord> records_;
};

class Tracker {
public:
    explicit Tracker(std::shared_ptr<ITrackerSink> sink = std::make_shared<LoggingSink>());

    void Configure(const std::string& appName, const std::string& googleAnalyticsTrackingId,
                   const std::string& hockeyAppId, bool customEventsEnabled);
    bool IsConfigured() const;

    void TrackEvent(const std::string& category, const std::string& action, const std::string& label,
                    int value);
    void TrackException(const std::exception_ptr& failure, const std::string& description, bool isFatal);
    void TrackPageView(const std::string& page);
    // The first event of a triple goes out at its n-th call, then every n-th,
    // each with the value n.
    void TrackSampledEvent(const std::string& category, const std::string& action, const std::string& label,
                           int n);
    // Runs the action on a pool task when the condition holds.
    static void RunIf(bool condition, std::function<void()> action);
    // The "systeminfo" burst: the machine's family, kernel, architecture, locale.
    Platform::Task<void> SendSystemInfoAsync();

private:
    struct Services {
        std::string GoogleAnalyticsId;
        std::string HockeyAppId;
        bool CustomEvents = false;
    };
    Services Current() const;
    void Post(AnalyticsRecord record);
    // To every configured service.
    void Dispatch(AnalyticsRecord record);

    std::shared_ptr<ITrackerSink> sink_;
    mutable std::mutex mutex_;
    Services services_;
    std::string appName_;
    std::map<std::tuple<std::string, std::string, std::string>, int> sampledCounts_;
};

} // namespace Kelvane::Analytics
