/*
 * Turns each logging event into one line and has a LogWriter append it to a file. The constructor
 * opens the file and gives it to the writer as its sink, OnEventWritten formats and queues the
 * lines, and Dispose stops the writer within a time bound. WriteLine takes no part in this path
 * and throws unless a subclass overrides it.
 */
#include "platform/TraceListener.hpp"

#include "platform/ApplicationData.hpp"
#include "platform/Exceptions.hpp"
#include "platform/StorageFileEventListener.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Framework::Log {

namespace {

constexpr const char* FileName = "LogFile.log";
constexpr std::chrono::seconds DisposeBound{5};

} // namespace

// The file, opened by the constructor and then the writer thread's alone.
struct TraceListener::File : LogWriter::Sink {
    int fd = -1;

    void Write(const std::vector<std::string>& batch) override {
        for (const auto& line : batch)
            Append(line);
    }

    void Close() override {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void Append(const std::string& line) {
        const std::string text = line + '\n';
        std::size_t done = 0;
        // A write may take only part of the text: if 60 of 100 bytes are accepted, the next call
        // offers the remaining 40.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return; // a failed append loses its line and nothing else
            done += static_cast<std::size_t>(n);
        }
    }
};

TraceListener::TraceListener() {
    std::string base = FileName;
    std::replace(base.begin(), base.end(), ' ', '_');
    const std::string path = Kelvane::Platform::ApplicationData::LocalFolder() + "/" + base + ".log";
    auto file = std::make_shared<File>();
    file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Kept as a separate flag because the descriptor belongs to the writer once the file is moved
    // below.
    opened_ = file->fd >= 0;
    // Each line is appended as soon as it comes: no batching.
    writer_ = std::make_unique<LogWriter>(std::move(file), std::chrono::milliseconds(0));
}

TraceListener::~TraceListener() {
    TraceListener::Dispose();
}

void TraceListener::WriteLine(const std::string&) {
    throw Kelvane::Platform::NotImplementedException();
}

void TraceListener::OnEventWritten(const EventWrittenEventArgs& eventData) {
    if (!opened_)
        return; // no file: the event is dropped
    // The time is taken here, before queueing, so a line that waits for the writer still carries
    // the moment of its event.
    writer_->Enqueue(StorageFileEventListener::FormatLine(std::chrono::system_clock::now(), eventData.Level,
                                                          eventData.EventId, eventData.Message));
}

void TraceListener::Dispose() {
    EventListener::Dispose();
    writer_->Stop(DisposeBound);
}

} // namespace Framework::Log
