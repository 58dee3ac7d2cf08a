/*
 * Reads and writes whole files while keeping, per absolute path, the bytes this process last read
 * or wrote. A save compares its bytes with that record first and touches the disk only when they
 * differ. Saves and deletes run as SaveExecutor jobs, whereas ReadBytes and WriteBatchNow work on
 * the calling thread. The record is shared by all threads, and its mutex is held for each lookup
 * or change, not during file access.
 */
#include "app/SettingsStore.hpp"

#include "app/SaveExecutor.hpp"
#include "platform/ApplicationData.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Kelvane::GUI {

using Framework::Log::VidavOvudaDirovo;

std::string SettingsStore::PathOf(const std::string& fileName) {
    if (!fileName.empty() && fileName.front() == '/')
        return fileName;
    return Platform::ApplicationData::LocalFolder() + "/" + fileName;
}

std::mutex& SettingsStore::KnownMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<std::string, std::vector<std::uint8_t>>& SettingsStore::Known() {
    // Allocated once and not destroyed, so a job still running while static objects are torn down
    // finds a live map.
    static auto* known = new std::unordered_map<std::string, std::vector<std::uint8_t>>();
    return *known;
}

// Compares the full contents. A path without an entry counts as changed and gets written.
bool SettingsStore::IsKnown(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(KnownMutex());
    const auto found = Known().find(path);
    return found != Known().end() && found->second == bytes;
}

void SettingsStore::Remember(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(KnownMutex());
    Known()[path] = bytes;
}

void SettingsStore::Forget(const std::string& path) {
    std::lock_guard lock(KnownMutex());
    Known().erase(path);
}

void SettingsStore::ForgetKnownContent() {
    std::lock_guard lock(KnownMutex());
    Known().clear();
}

Platform::Task<bool> SettingsStore::SaveBytesAsync(const std::string& fileName,
                                                   std::vector<std::uint8_t> bytes, bool final) {
    // The path is fixed when the save is requested, so a later change of the local folder does not
    // redirect a queued job.
    const std::string path = PathOf(fileName);
    return SaveExecutor::Instance().SubmitJob<bool>(
        [path, bytes = std::move(bytes)]() -> bool {
            try {
                // Checked inside the job rather than at the call, so the comparison sees the
                // result of the saves queued before this one.
                if (!IsKnown(path, bytes)) {
                    AtomicFile::Write(path, bytes);
                    Remember(path, bytes);
                }
                return true;
            } catch (...) {
                // After a failure the content on disk is uncertain. Without its entry, the next
                // save writes even if the bytes are the same.
                Forget(path);
                VidavOvudaDirovo::Log.Critical("Can't save settings");
                VidavOvudaDirovo::Log.Critical(
                    Platform::ExceptionExtensions::GetFullText(std::current_exception()));
                return false;
            }
        },
        final);
}

// Unlike SaveBytesAsync, this passes a failure on to the caller.
void SettingsStore::WriteBatchNow(std::vector<FileWrite> files) {
    std::vector<FileWrite> changed;
    changed.reserve(files.size());
    for (auto& file : files) {
        file.Path = PathOf(file.Path);
        if (!IsKnown(file.Path, file.Bytes))
            changed.push_back(std::move(file));
    }
    if (changed.empty())
        return;
    try {
        AtomicFile::WriteBatch(changed);
    } catch (...) {
        // Which ones landed is not known: forget them all, so the next save writes them again.
        for (const auto& file : changed)
            Forget(file.Path);
        throw;
    }
    // Recorded only once the whole batch has been written.
    for (const auto& file : changed)
        Remember(file.Path, file.Bytes);
}

Platform::Task<void> SettingsStore::DeleteAsync(const std::string& fileName) {
    const std::string path = PathOf(fileName);
    return SaveExecutor::Instance().Submit([path] {
        // Without this, saving the same bytes again after the delete would be skipped and the file
        // would stay missing.
        Forget(path);
        AtomicFile::Delete(path);
    });
}

std::optional<std::vector<std::uint8_t>> SettingsStore::ReadBytes(const std::string& fileName) {
    const std::string path = PathOf(fileName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        // Each read adds at most 65536 bytes; 0 marks the end of the file, and a read interrupted
        // by a signal is repeated.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    // A first save that produces exactly the loaded bytes is therefore skipped.
    Remember(path, bytes);
    return bytes;
}

} // namespace Kelvane::GUI
