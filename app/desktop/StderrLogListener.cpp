/*
 * Chooses a log level from the environment once, then prints the events it receives to standard
 * error, one line each with the event's id.
 */
#include "app/desktop/StderrLogListener.hpp"

#include "platform/VidavOvudaDirovo.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kelvane::GUI::Desktop {

using Framework::Log::EventLevel;

void StderrLogListener::EnableFromEnvironment() {
    const char* level = std::getenv("HALVORN_LOG_STDERR");
    if (level == nullptr || *level == '\0')
        return;
    // Stays in force for "warning" and for an unrecognised value; matching is exact, so "INFO"
    // also gives Warning.
    EventLevel chosen = EventLevel::Warning;
    if (std::strcmp(level, "critical") == 0)
        chosen = EventLevel::Critical;
    else if (std::strcmp(level, "error") == 0)
        chosen = EventLevel::Error;
    else if (std::strcmp(level, "info") == 0)
        chosen = EventLevel::Informational;
    else if (std::strcmp(level, "debug") == 0)
        chosen = EventLevel::Verbose;
    EnableEvents(Framework::Log::VidavOvudaDirovo::Log, chosen);
}

void StderrLogListener::OnEventWritten(const Framework::Log::EventWrittenEventArgs& eventData) {
    // The precision limits printing to the message's size, so no terminating zero is needed.
    std::fprintf(stderr, "halvorn [%d] %.*s\n", eventData.EventId, static_cast<int>(eventData.Message.size()),
                 eventData.Message.data());
}

} // namespace Kelvane::GUI::Desktop
