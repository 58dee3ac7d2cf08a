// A file opened for reading, or for reading and writing, with a position.
// The engine's torrent file streams derive from it. A relative path is a file
// of the local data folder (ApplicationData::LocalFolder()).
//
// Only two modes are supported: Open (the file must exist) and OpenOrCreate
// (created empty when missing, its folder must exist). Others fail with a
// not-supported error and create nothing. Write access opens for reading and
// writing; share is accepted and not used.
//
// Reads and writes go straight to the operating system, so Flush has nothing to
// push. Errors are the platform's: FileNotFoundException, UnauthorizedAccessException,
// IOException; use after Dispose is an object-disposed error.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Kelvane::Platform {

enum class FileMode { CreateNew = 1, Create = 2, Open = 3, OpenOrCreate = 4, Truncate = 5, Append = 6 };
// Read opens for reading, Write (= ReadWrite) for reading and writing.
enum class FileAccess { None = 0, Read = 0, Write = 1, ReadWrite = 1 };
enum class FileShare { None = 0, Read = 1, Write = 2, ReadWrite = 3, Delete = 4, Inheritable = 16 };
enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

class FileStream {
public:
    FileStream(const std::string& path, FileMode mode, FileAccess access, FileShare share = FileShare::None,
               int bufferSize = 4096);
    virtual ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    const std::string& Name() const { return path_; } // the resolved, absolute path
    FileMode Mode() const { return mode_; }
    FileAccess Access() const { return access_; }

    virtual bool CanRead() const;
    virtual bool CanSeek() const;
    virtual bool CanWrite() const;
    virtual std::int64_t Length() const;
    virtual std::int64_t Position() const;
    virtual void SetPosition(std::int64_t position);
    virtual void Flush();
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin);
    virtual void SetLength(std::int64_t length);

    // Reads up to buffer.size() bytes at the position and advances it; returns
    // the count read, less only at the end of the file.
    virtual int Read(std::span<std::uint8_t> buffer);
    // Writes every byte at the position and advances it.
    virtual void Write(std::span<const std::uint8_t> buffer);

    // The range [offset, offset + count) of buffer; outside it is an
    // argument-out-of-range error. (A subclass overriding Read/Write adds
    // `using FileStream::Read; using FileStream::Write;`.)
    int Read(std::span<std::uint8_t> buffer, int offset, int count);
    void Write(std::span<const std::uint8_t> buffer, int offset, int count);

    // Closes the file; safe to call twice.
    virtual void Dispose();

protected:
    // The open descriptor, for streams that add system calls of their own;
    // a disposed stream throws ObjectDisposedException.
    int Descriptor() const;

private:
    FileMode mode_;
    FileAccess access_;
    std::string path_;
    int fd_ = -1;
    std::int64_t position_ = 0;
};

} // namespace Kelvane::Platform
