/*
 * Sends usage events to the installed sink, or formats them as one log line when none is set. Page
 * views are ordinary events with category "page" and action "view".
 */
#include "gui/common/UsageEvents.hpp"

#include "platform/VidavOvudaDirovo.hpp"

namespace Kelvane::GUI::Common {
namespace {
UsageEvents::Sink& TheSink() {
    // Created on first call, so it exists whatever the order of static initialisation.
    static UsageEvents::Sink sink;
    return sink;
}
} // namespace

void UsageEvents::TrackEvent(const QString& category, const QString& action, const QString& label,
                             int value) {
    if (const auto& sink = TheSink()) {
        sink(category, action, label, value);
        return;
    }
    Framework::Log::VidavOvudaDirovo::Log.Info(
        QStringLiteral("Usage: %1 / %2 / %3 / %4").arg(category, action, label).arg(value).toStdString());
}

void UsageEvents::TrackPageView(const QString& page) {
    TrackEvent(QStringLiteral("page"), QStringLiteral("view"), page);
}

void UsageEvents::SetSink(Sink sink) {
    TheSink() = std::move(sink);
}

} // namespace Kelvane::GUI::Common
