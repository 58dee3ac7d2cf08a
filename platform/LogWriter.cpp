#include "platform/LogWriter.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Framework::Log {

// Everything the writer thread touches lives here, shared with it, so that a
// thread outliving a bounded Stop never reaches a destroyed writer.
struct LogWriter::Core {
    std::shared_ptr<Sink> sink;
    std::chrono::milliseconds batchDelay{0};

    mutable std::mutex mutex; // guards everything below
    std::condition_variable wake;
    std::condition_variable changed;
    std::vector<std::string> pending;
    int pendingCount = 0;
    bool timerArmed = false;
    std::chrono::steady_clock::time_point due;
    bool stopping = false;
    bool finished = false;

    void Run();
};

void LogWriter::Core::Run() {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return timerArmed || stopping; });
        if (!stopping)
            wake.wait_until(lock, due, [&] { return stopping; });
        // A line queued from here on arms a new timer.
        timerArmed = false;
        batch.swap(pending);
        lock.unlock();
        if (!batch.empty())
            sink->Write(batch);
        const auto written = static_cast<int>(batch.size());
        batch.clear();
        lock.lock();
        pendingCount = std::max(0, pendingCount - written);
        changed.notify_all();
        if (stopping && pending.empty())
            break;
    }
    lock.unlock();
    sink->Close();
    lock.lock();
    finished = true;
    changed.notify_all();
}

LogWriter::LogWriter(std::shared_ptr<Sink> sink, std::chrono::milliseconds batchDelay)
    : core_(std::make_shared<Core>()) {
    core_->sink = std::move(sink);
    core_->batchDelay = batchDelay;
    std::thread([core = core_] {
        try {
            core->Run();
        } catch (...) {
            // Only an exhausted memory gets here; the log cannot report it.
        }
    }).detach();
}

// The owner's Dispose has waited already; a writer still busy finishes alone.
LogWriter::~LogWriter() {
    Stop(std::chrono::milliseconds(0));
}

bool LogWriter::Enqueue(std::string line) {
    bool arm = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping)
            return false;
        core_->pending.push_back(std::move(line));
        ++core_->pendingCount;
        if (!core_->timerArmed) {
            core_->timerArmed = true;
            core_->due = std::chrono::steady_clock::now() + core_->batchDelay;
            arm = true;
        }
    }
    if (arm)
        core_->wake.notify_one();
    return true;
}

bool LogWriter::InProgress() const {
    std::lock_guard lock(core_->mutex);
    return core_->pendingCount != 0;
}

void LogWriter::Stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(core_->mutex);
    if (!core_->stopping) {
        core_->stopping = true;
        core_->wake.notify_all();
    }
    core_->changed.wait_for(lock, bound, [&] { return core_->finished; });
}

} // namespace Framework::Log
