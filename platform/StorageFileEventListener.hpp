// The app's log file: subscribed to VidavOvudaDirovo::Log, it turns each event
// into one text line and appends the lines, in batches, to "<name>.log" in the
// local data folder (blanks in the name become "_"). The first line queued
// arms a 500 ms timer; when it fires, everything queued so far is written with
// one append. A file above 1,024,000 bytes is first copied to "<name>.log.bak"
// (one generation) and emptied.
//
// Logging only formats and queues: the file work runs on the listener's
// writer thread (LogWriter), so no writing thread ever waits for the disk. A batch that fails
// three times is dropped; failures never reach the code that logged.
#pragma once

#include "platform/EventListener.hpp"
#include "platform/LogWriter.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Framework::Log {

class StorageFileEventListener : public EventListener {
public:
    static constexpr std::uintmax_t MaxLogFileSize = 1024000; // rotated when larger
    static constexpr std::chrono::milliseconds FlushDelay{500};

    // Nothing is opened until the first batch is written.
    explicit StorageFileEventListener(std::string name);
    ~StorageFileEventListener() override;

    // True while lines are queued and not yet written or given up.
    bool InProgress() const;

    // Writes what is still queued (or gives it up after the retries), then
    // stops receiving events. Bounded in time: it never waits for ever.
    void Dispose() override;

    std::string GetLogFileName() const;    // "<name>.log"
    std::string GetBackupFileName() const; // "<name>.log.bak"

    // "yyyy-MM-dd HH:mm:ss:ffff\tType: <level>\tId: <id>\tMessage: '<message>'"
    // in local time; the one format of every log line of the system.
    static std::string FormatLine(std::chrono::system_clock::time_point time, EventLevel level, int eventId,
                                  std::string_view message);

protected:
    void OnEventWritten(const EventWrittenEventArgs& eventData) override;

private:
    struct File;
    std::shared_ptr<const File> file_; // its paths; the writer thread alone uses the rest
    std::unique_ptr<LogWriter> writer_;
};

} // namespace Framework::Log
