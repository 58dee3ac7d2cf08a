#include "platform/TraceListener.hpp"

#include "platform/ApplicationData.hpp"
#include "platform/Exceptions.hpp"
#include "platform/StorageFileEventListener.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Framework::Log {

namespace {

constexpr const char* FileName = "LogFile.log";
constexpr std::chrono::seconds DisposeBound{5};

} // namespace

// Shared with the writer thread, which may outlive a bounded Dispose.
struct TraceListener::Core {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool stopping = false;
    bool finished = false;

    void Run();
    void Append(const std::string& line);
};

void TraceListener::Core::Run() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty())
            break;
        std::string line = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        Append(line);
        lock.lock();
    }
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    finished = true;
    changed.notify_all();
}

void TraceListener::Core::Append(const std::string& line) {
    const std::string text = line + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a failed append loses its line and nothing else
        done += static_cast<std::size_t>(n);
    }
}

TraceListener::TraceListener() : core_(std::make_shared<Core>()) {
    std::string base = FileName;
    std::replace(base.begin(), base.end(), ' ', '_');
    const std::string path = Kelvane::Platform::ApplicationData::LocalFolder() + "/" + base + ".log";
    core_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::thread([core = core_] {
        try {
            core->Run();
        } catch (...) {
            // Only an exhausted memory gets here; the log cannot report it.
        }
    }).detach();
}

TraceListener::~TraceListener() {
    TraceListener::Dispose();
}

void TraceListener::WriteLine(const std::string&) {
    throw Kelvane::Platform::NotImplementedException();
}

void TraceListener::OnEventWritten(const EventWrittenEventArgs& eventData) {
    std::string line = StorageFileEventListener::FormatLine(std::chrono::system_clock::now(), eventData.Level,
                                                            eventData.EventId, eventData.Message);
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping || core_->fd < 0)
            return; // no file: the event is dropped
        core_->queue.push_back(std::move(line));
    }
    core_->wake.notify_one();
}

void TraceListener::Dispose() {
    EventListener::Dispose();
    std::unique_lock lock(core_->mutex);
    if (!core_->stopping) {
        core_->stopping = true;
        core_->wake.notify_all();
    }
    core_->changed.wait_for(lock, DisposeBound, [&] { return core_->finished; });
}

} // namespace Framework::Log
