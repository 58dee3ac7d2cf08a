// The in-process event tracing model that logging is built on: a source writes
// numbered events with a level, and listeners enabled for that source at a
// level receive the events at or above that severity, on the writing thread.
// VidavOvudaDirovo is the one source of the system; StorageFileEventListener
// and TraceListener are its listeners.
#pragma once

#include <atomic>
#include <string_view>

namespace Framework::Log {

// The level numbers are the tracing model's own: a smaller number is more severe.
enum class EventLevel : int {
    LogAlways = 0,
    Critical = 1,
    Error = 2,
    Warning = 3,
    Informational = 4,
    Verbose = 5,
};

// "Critical", "Error", ...: the level's name as log lines show it.
std::string_view ToString(EventLevel level);

class EventSource;

// What a listener receives. The message view is valid only during the call.
struct EventWrittenEventArgs {
    const EventSource* Source = nullptr;
    int EventId = 0;
    EventLevel Level = EventLevel::LogAlways;
    std::string_view Message;
};

class EventSource {
public:
    constexpr EventSource() = default;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // True when some listener would receive an event of this level; lets a
    // caller skip building a message nobody reads.
    bool IsEnabled(EventLevel level) const {
        return static_cast<int>(level) <= enabledLevel_.load(std::memory_order_relaxed);
    }

protected:
    // Delivers the event to every listener enabled for this source at a level
    // that includes it. Never throws: a failing listener is skipped.
    void WriteEvent(int eventId, EventLevel level, std::string_view message) const noexcept;

private:
    friend class EventListener;
    // Highest level number any listener is enabled at (-1 = none); a listener
    // enabled at LogAlways counts as Verbose, since it receives everything.
    mutable std::atomic<int> enabledLevel_{-1};
};

} // namespace Framework::Log
