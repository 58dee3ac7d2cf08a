/*
 * Serves reads and writes from a descriptor and a position held in the object itself. Data moves
 * through pread and pwrite at that position, so the kernel's own file offset plays no part and
 * seeking costs no system call unless the length is needed. Descriptor() is the gate that turns
 * use after Dispose into an exception. The overloads with offset and count check their range and
 * forward to the virtual ones.
 */
#include "platform/FileStream.hpp"

#include "platform/Exceptions.hpp"
#include "platform/File.hpp"
#include "platform/FileSystemError.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Kelvane::Platform {

namespace {

// Compares count with the room left instead of adding offset and count. With 10 bytes and offset
// 4, a count up to 6 passes; offset 10 passes with count 0 only.
void CheckRange(std::size_t size, int offset, int count) {
    if (offset < 0 || static_cast<std::size_t>(offset) > size)
        throw ArgumentOutOfRangeException("offset");
    if (count < 0 || static_cast<std::size_t>(count) > size - static_cast<std::size_t>(offset))
        throw ArgumentOutOfRangeException("count");
}

} // namespace

FileStream::FileStream(const std::string& path, FileMode mode, FileAccess access, FileShare, int)
    : mode_(mode), access_(access) {
    if (mode != FileMode::Open && mode != FileMode::OpenOrCreate)
        throw NotSupportedException("The file mode " + std::to_string(static_cast<int>(mode)) +
                                    " is not supported");
    // Only the lowest bit of access is looked at, and both Write and ReadWrite carry it. O_RDWR is
    // used even for Write so that Read works on every open stream.
    int flags = O_CLOEXEC | ((static_cast<int>(access) & 1) ? O_RDWR : O_RDONLY);
    if (mode == FileMode::Open) {
        // Raises FileNotFoundException for a missing file or a folder before anything is opened.
        path_ = File::GetFile(path);
    } else {
        path_ = File::ResolvePath(path);
        // Creation does not depend on the access asked for: OpenOrCreate with Read also makes an
        // empty file.
        flags |= O_CREAT;
    }
    fd_ = ::open(path_.c_str(), flags, 0666);
    if (fd_ < 0)
        Detail::ThrowErrno(errno, "Could not open file", path_);
    // Checked on the open descriptor, because a folder can be opened read-only without an error
    // and OpenOrCreate has not looked at the path before.
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A constructor that throws gets no destructor call, so the descriptor must be closed
        // here.
        Dispose();
        throw FileNotFoundException("'" + path_ + "' is not a file",
                                    std::make_error_code(std::errc::is_a_directory));
    }
}

FileStream::~FileStream() {
    FileStream::Dispose();
}

int FileStream::Descriptor() const {
    if (fd_ < 0)
        throw ObjectDisposedException("FileStream");
    return fd_;
}

bool FileStream::CanRead() const {
    return fd_ >= 0;
}
bool FileStream::CanSeek() const {
    return fd_ >= 0;
}
bool FileStream::CanWrite() const {
    return fd_ >= 0 && (static_cast<int>(access_) & 1) != 0;
}

std::int64_t FileStream::Length() const {
    struct stat info {};
    if (::fstat(Descriptor(), &info) != 0)
        Detail::ThrowErrno(errno, "Could not read the length of", path_);
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t FileStream::Position() const {
    // Called only for its disposed check.
    Descriptor();
    return position_;
}

// A position past the end is accepted: a read there returns 0, and a write there extends the file
// with zeros in between.
void FileStream::SetPosition(std::int64_t position) {
    Descriptor();
    if (position < 0)
        throw ArgumentOutOfRangeException("value");
    position_ = position;
}

void FileStream::Flush() {
    Descriptor();
}

// Each branch goes through the disposed check, Begin directly and the others by way of Position or
// Length. A failed seek leaves the position as it was.
std::int64_t FileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = 0;
    switch (origin) {
    case SeekOrigin::Begin:
        Descriptor();
        break;
    case SeekOrigin::Current:
        base = Position();
        break;
    case SeekOrigin::End:
        base = Length();
        break;
    default:
        throw ArgumentException("Invalid seek origin", "origin");
    }
    // The first test rules out overflow before the sum is formed. With a length of 100, End and
    // -30 give 70, while End and -101 give -1 and throw.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
        throw IOException("An attempt was made to move the position before the beginning of the stream.");
    position_ = base + offset;
    return position_;
}

void FileStream::SetLength(std::int64_t length) {
    const int fd = Descriptor();
    if (length < 0)
        throw ArgumentOutOfRangeException("value");
    if (!CanWrite())
        throw NotSupportedException("Stream does not support writing.");
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
        Detail::ThrowErrno(errno, "Could not set the length of", path_);
    // Cutting a file to 50 bytes moves a position of 80 back to 50; growing the file leaves the
    // position alone.
    if (position_ > length)
        position_ = length;
}

int FileStream::Read(std::span<std::uint8_t> buffer) {
    const int fd = Descriptor();
    // The count is returned as int, so one call reads at most INT_MAX bytes.
    const std::size_t wanted = std::min<std::size_t>(buffer.size(), INT_MAX);
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t n = ::pread(fd, buffer.data() + done, wanted - done, static_cast<off_t>(position_));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Detail::ThrowErrno(errno, "Could not read", path_);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
        // Advanced with each piece, so after a later error the position still matches the bytes
        // already read.
        position_ += n;
    }
    return static_cast<int>(done);
}

void FileStream::Write(std::span<const std::uint8_t> buffer) {
    const int fd = Descriptor();
    if (!CanWrite())
        throw NotSupportedException("Stream does not support writing.");
    // Tested before the first byte goes out, so a write refused here changes nothing in the file.
    if (buffer.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - position_))
        throw IOException("The write would pass the largest file position.");
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n =
            ::pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(position_));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Detail::ThrowErrno(errno, "Could not write", path_);
        }
        done += static_cast<std::size_t>(n);
        position_ += n;
    }
}

// Forwards to the virtual one-argument Read, so a subclass that overrides it is reached from here
// too.
int FileStream::Read(std::span<std::uint8_t> buffer, int offset, int count) {
    CheckRange(buffer.size(), offset, count);
    return Read(buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)));
}

void FileStream::Write(std::span<const std::uint8_t> buffer, int offset, int count) {
    CheckRange(buffer.size(), offset, count);
    Write(buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)));
}

void FileStream::Dispose() {
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 marks the stream as disposed and keeps a second call from closing a number that may
    // by then belong to another file.
    fd_ = -1;
}

} // namespace Kelvane::Platform
