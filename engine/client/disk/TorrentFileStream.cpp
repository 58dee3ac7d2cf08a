#include "engine/client/disk/TorrentFileStream.hpp"

#include "engine/common/TorrentFile.hpp"
#include "platform/File.hpp"
#include "platform/FileSystemError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kelvane::Client {

namespace {

constexpr int StreamBufferSize = 16384;

// fdatasync on a descriptor of our own: the stream keeps its descriptor to
// itself, and on Linux syncing any descriptor of a file pushes every dirty
// page of that file, whoever wrote it.
void SyncResolved(const std::string& resolved) {
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Platform::Detail::ThrowErrno(errno, "Could not open for syncing", resolved);
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        Platform::Detail::ThrowErrno(error, "Could not sync", resolved);
}

} // namespace

TorrentFileStream::TorrentFileStream(const Common::TorrentFile& file, Platform::FileMode mode,
                                     Platform::FileAccess access)
    : Platform::FileStream(file.FullPath(), mode, access, Platform::FileShare::None, StreamBufferSize),
      fullPath_(file.FullPath()) {}

void TorrentFileStream::SyncData() {
    SyncResolved(Name());
}

void TorrentFileStream::SyncData(const std::string& path) {
    SyncResolved(Platform::File::ResolvePath(path));
}

void TorrentFileStream::StartWriteback() {
    // Only starts the writing of pages not already on their way, and does not
    // wait: a failure shows at the next sync, which still makes the data safe.
    ::sync_file_range(Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool TorrentFileStream::Removed() const {
    struct stat status {};
    return ::fstat(Descriptor(), &status) == 0 && status.st_nlink == 0;
}

} // namespace Kelvane::Client
