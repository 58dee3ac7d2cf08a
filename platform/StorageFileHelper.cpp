/*
 * Reads a file into memory in chunks until read reports its end, closing the descriptor on success
 * and on a read failure.
 */
#include "platform/StorageFileHelper.hpp"

#include "platform/File.hpp"
#include "platform/FileSystemError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kelvane::Platform {

std::vector<std::uint8_t> StorageFileHelper::ReadAllBytes(const std::string& path) {
    const std::string full = File::GetFile(path);
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Detail::ThrowErrno(errno, "Could not open file", full);
    struct stat info {};
    std::vector<std::uint8_t> bytes;
    // The size is a hint only: the file may change while it is read.
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        // A chunk may come back short; only 0 means the end. A file of 100,000 bytes takes at
        // least two reads plus the final empty one.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            Detail::ThrowErrno(error, "Could not read", full);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

} // namespace Kelvane::Platform
