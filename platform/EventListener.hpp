// Base of the log listeners: subscribe it to a source at a level and its
// OnEventWritten is called, on the writing thread, for each event of that
// source whose level number is at most the one enabled (Critical receives only
// Critical events, Verbose receives all; LogAlways also receives all).
//
// A subclass must call Dispose() in its own destructor, before its members go:
// Dispose waits for deliveries in progress on other threads, so none of them
// can reach a half-destroyed object.
#pragma once

#include "platform/EventSource.hpp"

#include <memory>

namespace Framework::Log {

namespace Detail {
struct ListenerGate;
}

class EventListener {
public:
    EventListener();
    virtual ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // A second call for the same source changes the level.
    void EnableEvents(EventSource& source, EventLevel level);
    void DisableEvents(EventSource& source);

    // Ends every subscription and waits for deliveries running on other threads.
    virtual void Dispose();

protected:
    virtual void OnEventWritten(const EventWrittenEventArgs& eventData) = 0;

private:
    friend class EventSource;
    std::shared_ptr<Detail::ListenerGate> gate_;
};

} // namespace Framework::Log
