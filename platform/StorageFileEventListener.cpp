#include "platform/StorageFileEventListener.hpp"

#include "platform/ApplicationData.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Framework::Log {

namespace {

constexpr int MaxAttempts = 3;
constexpr std::chrono::milliseconds RetryDelay{300};
// Dispose gives the writer this long to finish the last batch (three attempts
// with their pauses fit well inside); past it the writer is left to finish alone.
constexpr std::chrono::seconds DisposeBound{5};

std::string FileBaseName(const std::string& name) {
    std::string base = name;
    std::replace(base.begin(), base.end(), ' ', '_');
    return base;
}

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// Everything the writer thread touches lives here, shared with it, so that a
// writer outliving a bounded Dispose never reaches a destroyed listener.
struct StorageFileEventListener::Core {
    std::string folder;
    std::string logPath;
    std::string backupPath;

    std::mutex mutex; // guards everything below but fd
    std::condition_variable wake;
    std::condition_variable changed;
    std::vector<std::string> pending;
    int pendingCount = 0;
    bool timerArmed = false;
    std::chrono::steady_clock::time_point due;
    bool stopping = false;
    bool finished = false;

    int fd = -1; // the writer thread's alone

    void Run();
    void WriteBatch(const std::vector<std::string>& batch);
    void Open();
    void RotateIfTooLarge();
    void Close();
};

void StorageFileEventListener::Core::Run() {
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
            WriteBatch(batch);
        const auto written = static_cast<int>(batch.size());
        batch.clear();
        lock.lock();
        pendingCount = std::max(0, pendingCount - written);
        changed.notify_all();
        if (stopping && pending.empty())
            break;
    }
    lock.unlock();
    Close();
    lock.lock();
    finished = true;
    changed.notify_all();
}

void StorageFileEventListener::Core::WriteBatch(const std::vector<std::string>& batch) {
    std::string text;
    std::size_t size = 0;
    for (const auto& line : batch)
        size += line.size() + 1;
    text.reserve(size);
    for (const auto& line : batch) {
        text += line;
        text += '\n';
    }
    // Kept across attempts, so a retry never writes the same bytes twice.
    std::size_t done = 0;
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        try {
            if (fd < 0)
                Open();
            RotateIfTooLarge();
            while (done < text.size()) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    ThrowErrno("write");
                }
                done += static_cast<std::size_t>(n);
            }
            return;
        } catch (...) {
            // The log has nowhere to report its own failure; the next attempt
            // opens the file again, and a batch failing three times is dropped.
            Close();
            if (attempt + 1 < MaxAttempts)
                std::this_thread::sleep_for(RetryDelay);
        }
    }
}

void StorageFileEventListener::Core::Open() {
    std::filesystem::create_directories(folder);
    fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        ThrowErrno("open");
}

void StorageFileEventListener::Core::RotateIfTooLarge() {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        ThrowErrno("fstat");
    if (static_cast<std::uintmax_t>(info.st_size) <= MaxLogFileSize)
        return;
    std::filesystem::copy_file(logPath, backupPath, std::filesystem::copy_options::overwrite_existing);
    if (::ftruncate(fd, 0) != 0)
        ThrowErrno("ftruncate");
}

void StorageFileEventListener::Core::Close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

StorageFileEventListener::StorageFileEventListener(std::string name) : core_(std::make_shared<Core>()) {
    const std::string base = FileBaseName(name);
    core_->folder = Kelvane::Platform::ApplicationData::LocalFolder();
    core_->logPath = core_->folder + "/" + base + ".log";
    core_->backupPath = core_->folder + "/" + base + ".log.bak";
    std::thread([core = core_] {
        try {
            core->Run();
        } catch (...) {
            // Only an exhausted memory gets here; the log cannot report it.
        }
    }).detach();
}

StorageFileEventListener::~StorageFileEventListener() {
    StorageFileEventListener::Dispose();
}

std::string StorageFileEventListener::GetLogFileName() const {
    return std::filesystem::path(core_->logPath).filename().string();
}

std::string StorageFileEventListener::GetBackupFileName() const {
    return std::filesystem::path(core_->backupPath).filename().string();
}

bool StorageFileEventListener::InProgress() const {
    std::lock_guard lock(core_->mutex);
    return core_->pendingCount != 0;
}

void StorageFileEventListener::OnEventWritten(const EventWrittenEventArgs& eventData) {
    std::string line =
        FormatLine(std::chrono::system_clock::now(), eventData.Level, eventData.EventId, eventData.Message);
    bool arm = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping)
            return;
        core_->pending.push_back(std::move(line));
        ++core_->pendingCount;
        if (!core_->timerArmed) {
            core_->timerArmed = true;
            core_->due = std::chrono::steady_clock::now() + FlushDelay;
            arm = true;
        }
    }
    if (arm)
        core_->wake.notify_one();
}

void StorageFileEventListener::Dispose() {
    // No new events from here on; then the writer drains what is queued.
    EventListener::Dispose();
    std::unique_lock lock(core_->mutex);
    if (!core_->stopping) {
        core_->stopping = true;
        core_->wake.notify_all();
    }
    core_->changed.wait_for(lock, DisposeBound, [&] { return core_->finished; });
}

std::string StorageFileEventListener::FormatLine(std::chrono::system_clock::time_point time, EventLevel level,
                                                 int eventId, std::string_view message) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto tenThousandths = duration_cast<microseconds>(time - seconds).count() / 100;
    const std::time_t stamp = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&stamp, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:04}\tType: {}\tId: {}\tMessage: '{}'",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, tenThousandths, ToString(level), eventId, message);
}

} // namespace Framework::Log
