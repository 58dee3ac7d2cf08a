// The writer thread of a log file, shared by the log listeners: any thread
// queues lines, one thread of its own hands them, in the order queued, to the
// listener's sink, which does the file work. The first line queued arms a
// timer of the batch delay; when it fires, everything queued so far goes to
// the sink at once (a delay of zero writes each line as soon as it comes).
//
// The thread and the sink outlive the writer when Stop's bound passes first,
// so a slow disk never holds up the code that logged or that shuts down.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Framework::Log {

class LogWriter {
public:
    // Runs on the writer thread only. Failures are the sink's to absorb: the
    // log has nowhere to report its own.
    class Sink {
    public:
        virtual ~Sink() = default;
        // The lines queued since the last call, in order, without newlines.
        virtual void Write(const std::vector<std::string>& batch) = 0;
        // After the last batch, when the writer stops.
        virtual void Close() = 0;
    };

    LogWriter(std::shared_ptr<Sink> sink, std::chrono::milliseconds batchDelay);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // False once Stop was called: the line is dropped.
    bool Enqueue(std::string line);

    // True while lines are queued and not yet handed to the sink and back.
    bool InProgress() const;

    // Writes what is still queued, then closes the sink; waits at most the
    // bound for that. Later lines are refused. A second call only waits.
    void Stop(std::chrono::milliseconds bound);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace Framework::Log
