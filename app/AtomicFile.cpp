#include "app/AtomicFile.hpp"

#include "platform/Exceptions.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Kelvane::GUI {

namespace {

std::atomic<unsigned> temporaryCounter{0};

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw Platform::IOException(what + " " + path + ": " + std::generic_category().message(error),
                                std::error_code(error, std::generic_category()));
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TemporaryFor(const std::string& path) {
    return FolderOf(path) + "/." + NameOf(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(temporaryCounter.fetch_add(1));
}

// Writes the temporary file (flushed to the disk unless the caller flushes the
// whole file system after); returns its path.
std::string WriteTemporary(const std::string& path, std::span<const std::uint8_t> bytes, bool flush = true) {
    const std::string temporary = TemporaryFor(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("Cannot create", temporary, errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            Fail("Cannot write", temporary, error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (flush && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        Fail("Cannot flush", temporary, error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail("Cannot close", temporary, error);
    }
    return temporary;
}

void RenameInto(const std::string& temporary, const std::string& path) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail("Cannot replace", path, error);
    }
}

} // namespace

void AtomicFile::SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail("Cannot open folder", folder, errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is still atomic there.
    if (result != 0 && error != EINVAL && error != ENOTSUP)
        Fail("Cannot flush folder", folder, error);
}

void AtomicFile::Write(const std::string& path, std::span<const std::uint8_t> bytes) {
    RenameInto(WriteTemporary(path, bytes), path);
    SyncFolder(FolderOf(path));
}

void AtomicFile::Write(const std::string& path, const std::string& text) {
    Write(path,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void AtomicFile::WriteBatch(const std::vector<FileWrite>& files) {
    std::exception_ptr firstFailure;
    std::vector<std::pair<std::string, const FileWrite*>> ready;
    ready.reserve(files.size());
    // A large batch flushes its file systems once (syncfs) instead of every
    // file on its own: one barrier in place of a thousand, with the same
    // guarantee that every temporary is on the disk before it is renamed.
    const bool flushOnce = files.size() >= FlushOnceFrom;
    for (const auto& file : files) {
        try {
            ready.emplace_back(WriteTemporary(file.Path, file.Bytes, !flushOnce), &file);
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (flushOnce && !ready.empty()) {
        std::set<dev_t> devices;
        for (auto it = ready.begin(); it != ready.end();) {
            struct stat info {};
            const int fd = ::open(it->first.c_str(), O_RDONLY | O_CLOEXEC);
            bool flushed = fd >= 0 && ::fstat(fd, &info) == 0;
            if (flushed && devices.insert(info.st_dev).second)
                flushed = ::syncfs(fd) == 0;
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            if (!flushed) {
                ::unlink(it->first.c_str());
                if (!firstFailure)
                    firstFailure = std::make_exception_ptr(Platform::IOException(
                        "Cannot flush " + it->first + ": " + std::generic_category().message(error),
                        std::error_code(error, std::generic_category())));
                it = ready.erase(it);
                continue;
            }
            ++it;
        }
    }
    std::set<std::string> folders;
    for (const auto& [temporary, file] : ready) {
        try {
            RenameInto(temporary, file->Path);
            folders.insert(FolderOf(file->Path));
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    for (const auto& folder : folders) {
        try {
            SyncFolder(folder);
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void AtomicFile::Delete(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return;
        Fail("Cannot delete", path, errno);
    }
    SyncFolder(FolderOf(path));
}

int AtomicFile::RemoveStaleTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    const std::string ownMarker = ".tmp-" + std::to_string(::getpid()) + "-";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Ours, and the engine's half-written .torrent of a magnet link (".<name>.torrent.part-<n>").
        if (name.size() < 2 || name.front() != '.' ||
            (name.find(".tmp-") == std::string_view::npos &&
             name.find(".torrent.part-") == std::string_view::npos))
            continue;
        if (name.find(ownMarker) != std::string_view::npos)
            continue;
        const std::string path = folder + "/" + std::string(name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

} // namespace Kelvane::GUI
