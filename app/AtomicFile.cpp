#include "app/AtomicFile.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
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
#include <thread>
#include <unistd.h>

namespace Kelvane::GUI {

namespace {

std::atomic<unsigned> temporaryCounter{0};

constexpr std::string_view SpareSuffix = ".spare";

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

std::string SpareFor(const std::string& path) {
    return FolderOf(path) + "/." + NameOf(path) + std::string(SpareSuffix);
}

// Writes the bytes into the file's spare, over the blocks it already has (no
// file is created or freed once a spare exists). Returns the spare, open,
// not yet flushed.
int WriteSpare(const std::string& path, const std::string& spare, std::span<const std::uint8_t> bytes) {
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        Fail("Cannot replace", path, EISDIR);
    int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat info {};
    // Written only when it is a file of its own: never through a second name
    // into another file. Anything else is replaced by a new spare.
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        ::close(fd);
        ::unlink(spare.c_str());
        fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        Fail("Cannot create", spare, errno);
    const auto failWith = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        Fail(what, spare, error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWith("Cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        failWith("Cannot write");
    return fd;
}

// Flushes every file (fdatasync) and closes it; the error of each, 0 when it
// is on the disk. A few threads flush at once: the disk merges flushes that
// wait together, so many small files cost about as much as a handful.
std::vector<int> FlushAndClose(const std::vector<int>& fds) {
    std::vector<int> errors(fds.size(), 0);
    const auto flushOne = [&](std::size_t i) {
        if (::fdatasync(fds[i]) != 0)
            errors[i] = errno;
        if (::close(fds[i]) != 0 && errors[i] == 0)
            errors[i] = errno;
    };
    const std::size_t threads = std::min<std::size_t>(AtomicFile::FlushThreads, fds.size());
    if (threads <= 1) {
        for (std::size_t i = 0; i < fds.size(); ++i)
            flushOne(i);
        return errors;
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < fds.size();)
            flushOne(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(work);
    } catch (...) {
        // No thread to spare: the ones made and this one do it all.
    }
    work();
    for (auto& thread : pool)
        thread.join();
    return errors;
}

// The spare and the target change places in one step: the target holds the
// new bytes and the spare the old ones, whose blocks the next write reuses.
// Without a target, or where the file system cannot exchange, a plain rename.
void ExchangeInto(const std::string& spare, const std::string& path) {
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return;
    const int error = errno;
    if (error != ENOENT && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        Fail("Cannot replace", path, error);
    if (::rename(spare.c_str(), path.c_str()) != 0)
        Fail("Cannot replace", path, errno);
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
    const auto fail = [&] {
        if (!firstFailure)
            firstFailure = std::current_exception();
    };
    // The last write of a path wins; two exchanges of one pair would swap the old content back.
    std::set<std::string> seen;
    std::vector<const FileWrite*> unique;
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (seen.insert(it->Path).second)
            unique.push_back(&*it);
    std::reverse(unique.begin(), unique.end());

    struct Ready {
        const FileWrite* File;
        std::string Spare;
    };
    std::vector<Ready> ready;
    ready.reserve(unique.size());
    // Every spare is on the disk before any is put in place; in chunks, so
    // that a large batch never holds more than a chunk of files open.
    for (std::size_t start = 0; start < unique.size(); start += FlushChunk) {
        const std::size_t end = std::min(unique.size(), start + FlushChunk);
        std::vector<Ready> written;
        std::vector<int> fds;
        for (std::size_t i = start; i < end; ++i) {
            try {
                std::string spare = SpareFor(unique[i]->Path);
                fds.push_back(WriteSpare(unique[i]->Path, spare, unique[i]->Bytes));
                written.push_back({unique[i], std::move(spare)});
            } catch (...) {
                fail();
            }
        }
        const auto errors = FlushAndClose(fds);
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (errors[i] == 0) {
                ready.push_back(std::move(written[i]));
                continue;
            }
            try {
                Fail("Cannot flush", written[i].Spare, errors[i]);
            } catch (...) {
                fail();
            }
        }
    }
    std::set<std::string> folders;
    for (const auto& entry : ready) {
        try {
            ExchangeInto(entry.Spare, entry.File->Path);
            folders.insert(FolderOf(entry.File->Path));
        } catch (...) {
            fail();
        }
    }
    for (const auto& folder : folders) {
        try {
            SyncFolder(folder);
        } catch (...) {
            fail();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void AtomicFile::Delete(const std::string& path) {
    // The spare holds an older version of the file: it goes too.
    ::unlink(SpareFor(path).c_str());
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
        // A spare whose file is gone (deleted by a process that died before it removed the spare).
        if (name.size() > 1 + SpareSuffix.size() && name.front() == '.' && name.ends_with(SpareSuffix)) {
            const std::string spare = folder + "/" + std::string(name);
            const std::string target =
                folder + "/" + std::string(name.substr(1, name.size() - 1 - SpareSuffix.size()));
            struct stat info {};
            if (::lstat(target.c_str(), &info) != 0 && errno == ENOENT &&
                ::lstat(spare.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(spare.c_str()) == 0)
                ++removed;
            continue;
        }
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
