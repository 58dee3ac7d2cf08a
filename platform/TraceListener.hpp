// A simpler log listener: every event it receives becomes one line appended at
// once to "LogFile.log.log" in the local data folder, in the order received,
// by its writer thread (LogWriter: the logging thread never waits for the disk). No
// batching, no rotation.
//
// It is also the base of the engine logger's listeners: the engine hands each of
// its own lines to WriteLine, which a subclass overrides (the base fails with a
// not-implemented error).
#pragma once

#include "platform/EventListener.hpp"
#include "platform/LogWriter.hpp"

#include <memory>
#include <string>

namespace Framework::Log {

class TraceListener : public EventListener {
public:
    // Opens (or creates) the file; if that fails, events are dropped.
    TraceListener();
    ~TraceListener() override;

    virtual void WriteLine(const std::string& line);

    // Writes the lines already received, then stops.
    void Dispose() override;

protected:
    void OnEventWritten(const EventWrittenEventArgs& eventData) override;

private:
    struct File;
    bool opened_ = false;
    std::unique_ptr<LogWriter> writer_;
};

} // namespace Framework::Log
