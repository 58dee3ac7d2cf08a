// Usage events of the pages (category, action, label, value) and page views.
// Nothing leaves the machine: by default they go to the log at the Info
// level; the application may route them to the shell's analytics wrapper.
#pragma once

#include <QString>
#include <functional>

namespace Kelvane::GUI::Common {

class UsageEvents {
public:
    using Sink =
        std::function<void(const QString& category, const QString& action, const QString& label, int value)>;

    static void TrackEvent(const QString& category, const QString& action, const QString& label,
                           int value = 1);
    static void TrackPageView(const QString& page);
    // Not thread-safe: set once at start-up. An empty sink restores the log.
    static void SetSink(Sink sink);
};

} // namespace Kelvane::GUI::Common

#include <QObject>

namespace Kelvane::GUI::Common {

// The same for QML: Usage.trackEvent(...), Usage.trackPageView(name).
class UsageObject : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void trackEvent(const QString& category, const QString& action, const QString& label,
                                int value) {
        UsageEvents::TrackEvent(category, action, label, value);
    }
    Q_INVOKABLE void trackPageView(const QString& page) { UsageEvents::TrackPageView(page); }
};

} // namespace Kelvane::GUI::Common
