/*
 * Turns log events into text lines and appends them in batches to a file of limited size.
 * OnEventWritten formats the line on the logging thread and queues it; the LogWriter later hands
 * the queued lines to File::Write, which opens the file when needed, rotates it and appends. The
 * paths are set before the writer exists and stay fixed, so both sides may read them, while the
 * descriptor belongs to the writer's side.
 */
#include "platform/StorageFileEventListener.hpp"

#include "platform/ApplicationData.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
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

// Reads errno itself, so call it directly after the failed system call, before anything else can
// overwrite the value.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// The file, written on the writer thread alone.
struct StorageFileEventListener::File : LogWriter::Sink {
    std::string folder;
    std::string logPath;
    std::string backupPath;
    // -1 means closed: Write then opens the file, and Close restores the value.
    int fd = -1;

    void Write(const std::vector<std::string>& batch) override;
    void Close() override;
    void Open();
    void RotateIfTooLarge();
};

void StorageFileEventListener::File::Write(const std::vector<std::string>& batch) {
    std::string text;
    std::size_t size = 0;
    // One byte more per line for its newline: "ab" and "c" need 5.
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
            // Checked before the append, so a batch may carry the file past the limit: 1,023,990
            // bytes plus a batch of 100 gives 1,024,090, and the next batch rotates.
            RotateIfTooLarge();
            while (done < text.size()) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0) {
                    // A signal interrupted the call before any byte was written; trying again does
                    // not use up an attempt.
                    if (errno == EINTR)
                        continue;
                    ThrowErrno("write");
                }
                // write may take fewer bytes than asked, so the loop goes on from here.
                done += static_cast<std::size_t>(n);
            }
            // The descriptor stays open for the next batch.
            return;
        } catch (...) {
            // The log has nowhere to report its own failure; the next attempt
            // opens the file again, and a batch failing three times is dropped.
            Close();
            // No pause after the last attempt, so a dropped batch sleeps twice, 600 ms in all.
            if (attempt + 1 < MaxAttempts)
                std::this_thread::sleep_for(RetryDelay);
        }
    }
}

void StorageFileEventListener::File::Open() {
    std::filesystem::create_directories(folder);
    // With O_APPEND each write goes to the current end, so after the truncation in
    // RotateIfTooLarge writing resumes at offset 0 without a seek.
    fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        ThrowErrno("open");
}

void StorageFileEventListener::File::RotateIfTooLarge() {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        ThrowErrno("fstat");
    if (static_cast<std::uintmax_t>(info.st_size) <= MaxLogFileSize)
        return;
    // Copy first, then empty: if the copy throws, the log still has its content. Truncating in
    // place also keeps the open descriptor valid.
    std::filesystem::copy_file(logPath, backupPath, std::filesystem::copy_options::overwrite_existing);
    if (::ftruncate(fd, 0) != 0)
        ThrowErrno("ftruncate");
}

void StorageFileEventListener::File::Close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

StorageFileEventListener::StorageFileEventListener(std::string name) {
    const std::string base = FileBaseName(name);
    auto file = std::make_shared<File>();
    file->folder = Kelvane::Platform::ApplicationData::LocalFolder();
    file->logPath = file->folder + "/" + base + ".log";
    file->backupPath = file->folder + "/" + base + ".log.bak";
    // Shared with the writer, so the file name getters work without asking it; must come before
    // the move below.
    file_ = file;
    writer_ = std::make_unique<LogWriter>(std::move(file), FlushDelay);
}

StorageFileEventListener::~StorageFileEventListener() {
    StorageFileEventListener::Dispose();
}

std::string StorageFileEventListener::GetLogFileName() const {
    return std::filesystem::path(file_->logPath).filename().string();
}

std::string StorageFileEventListener::GetBackupFileName() const {
    return std::filesystem::path(file_->backupPath).filename().string();
}

bool StorageFileEventListener::InProgress() const {
    return writer_->InProgress();
}

void StorageFileEventListener::OnEventWritten(const EventWrittenEventArgs& eventData) {
    // The time is taken here, so the line shows when the event was logged, not when it reached the
    // disk.
    writer_->Enqueue(
        FormatLine(std::chrono::system_clock::now(), eventData.Level, eventData.EventId, eventData.Message));
}

void StorageFileEventListener::Dispose() {
    // No new events from here on; then the writer drains what is queued.
    EventListener::Dispose();
    writer_->Stop(DisposeBound);
}

std::string StorageFileEventListener::FormatLine(std::chrono::system_clock::time_point time, EventLevel level,
                                                 int eventId, std::string_view message) {
    using namespace std::chrono;
    // floor rounds towards the past, so the remainder is never negative and the fraction stays
    // within 0 to 9999: 123,456 microseconds give 1234.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto tenThousandths = duration_cast<microseconds>(time - seconds).count() / 100;
    const std::time_t stamp = system_clock::to_time_t(seconds);
    std::tm local{};
    // The _r form fills the caller's own buffer, so threads logging at once do not share one.
    localtime_r(&stamp, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:04}\tType: {}\tId: {}\tMessage: '{}'",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, tenThousandths, ToString(level), eventId, message);
}

} // namespace Framework::Log
