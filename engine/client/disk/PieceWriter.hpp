// The writer of torrent data: it sees a torrent as one long byte range, all
// its files laid end to end in metainfo order, maps a range onto the files and
// reads or writes each file's share of it (never more than 16384 bytes, never across a
// file end, per call; the hash check reads in larger calls). DiskWriter is the concrete writer over files on
// disk, with a cache of 10 open streams. Used only on the "Disk IO" loop; not thread-safe.
//
// Offsets are 64-bit throughout (torrents above 4 GiB) and every range is
// checked against the torrent's size and the files' lengths before a file is
// touched. Where a file may lie is not this class's business: the disk
// manager checks each path against the torrent's folder before it calls here.
//
// A subclass that overrides the one-file Read/Write/Close/Sync adds
// `using PieceWriter::Read;` (and Write, Close, Sync) to keep the range forms visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Kelvane::Common {
class TorrentFile;
}

namespace Kelvane::Client {

class PieceWriter {
public:
    using FileList = std::span<const std::shared_ptr<Common::TorrentFile>>;

    // The most one call into one file covers, unless a read asks for more.
    static constexpr int MaxCallLength = 16384;

    virtual ~PieceWriter() = default;
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // The file is present on disk (at its FullPath).
    virtual bool Exists(const Common::TorrentFile& file) = 0;
    // Closes the file's open stream, if any.
    virtual void Close(const Common::TorrentFile& file) = 0;
    // Releases everything; later use is undefined.
    virtual void Dispose() {}
    // A reader of the same files for one thread other than the disk loop,
    // used while the disk loop goes on with this writer: the hash check's
    // threads read through one each, so reads run side by side. Only its
    // Read is called. Null (the default) when reads must stay on the disk loop.
    virtual std::unique_ptr<PieceWriter> OpenReader() { return nullptr; }
    // Hands what was written to the file to the operating system.
    virtual void Flush(const Common::TorrentFile& file) = 0;
    // Makes what was written to the file durable (it survives a power cut);
    // the base form only flushes.
    virtual void Sync(const Common::TorrentFile& file) { Flush(file); }
    // One read inside one file at offset: the bytes read, fewer (0) when the
    // data is not on disk yet. An offset or size outside the file is an
    // ArgumentOutOfRangeException "offset".
    virtual int Read(const Common::TorrentFile& file, std::int64_t offset,
                     std::span<std::uint8_t> buffer) = 0;
    // One write inside one file at offset; checked as Read.
    virtual void Write(const Common::TorrentFile& file, std::int64_t offset,
                       std::span<const std::uint8_t> buffer) = 0;

    // Closes (syncs) every file; null entries are skipped.
    void Close(FileList files);
    void Sync(FileList files);
    // The range [offset, offset + buffer.size()) of the torrent; a range outside
    // [0, totalSize], or one the files do not cover, is an
    // ArgumentOutOfRangeException "offset"; a null file an ArgumentNullException
    // "files". Read is true when every byte was read, and stops at the first
    // file that falls short; maxCallLength (at least 1) bounds its calls.
    // Zero-length files inside the range get one call of 0 bytes; Write also
    // calls the zero-length files right at the range's start and end (so it
    // creates them), Read does not.
    bool Read(FileList files, std::int64_t offset, std::span<std::uint8_t> buffer, std::int64_t totalSize,
              int maxCallLength = MaxCallLength);
    void Write(FileList files, std::int64_t offset, std::span<const std::uint8_t> buffer,
               std::int64_t totalSize);

    // The files [First, End) that Write calls into for the range (Read calls
    // some of them; the same checks; empty for a count of 0): zero-length
    // files at the range's start and end and inside it included.
    struct FileRange {
        std::size_t First = 0;
        std::size_t End = 0;
    };
    static FileRange FilesOf(FileList files, std::int64_t offset, std::int64_t count, std::int64_t totalSize);

protected:
    PieceWriter() = default;
};

} // namespace Kelvane::Client
