// The writer of torrent data: it sees a torrent as one long byte range, all
// its files laid end to end in metainfo order, maps a range onto the files and
// reads or writes each file's part (never more than 16384 bytes, never across a
// file end, per call). DiskWriter is the concrete writer over files on disk,
// with a cache of 10 open streams. Used only on the "Disk IO" loop; not
// thread-safe.
//
// A subclass that overrides the one-file Read/Write/Close adds
// `using PieceWriter::Read;` (and Write, Close) to keep the range forms visible.
#pragma once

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

    virtual ~PieceWriter() = default;
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // The file is present on disk (at its FullPath).
    virtual bool Exists(const Common::TorrentFile& file) = 0;
    // Closes the file's open stream, if any.
    virtual void Close(const Common::TorrentFile& file) = 0;
    // Releases everything; later use is undefined.
    virtual void Dispose() {}
    // Flushes the file's open stream, if any.
    virtual void Flush(const Common::TorrentFile& file) = 0;
    // One read inside one file at offset: the bytes read, fewer (0) when the
    // data is not on disk yet. An offset or size outside the file is an
    // ArgumentOutOfRangeException "offset".
    virtual int Read(const Common::TorrentFile& file, std::int64_t offset,
                     std::span<std::uint8_t> buffer) = 0;
    // One write inside one file at offset; checked as Read.
    virtual void Write(const Common::TorrentFile& file, std::int64_t offset,
                       std::span<const std::uint8_t> buffer) = 0;

    // Closes every file; null files are skipped.
    void Close(FileList files);
    // The range [offset, offset + buffer.size()) of the torrent; a range outside
    // [0, totalSize] is an ArgumentOutOfRangeException "offset". Read is true
    // when every byte was read.
    bool Read(FileList files, std::int64_t offset, std::span<std::uint8_t> buffer, std::int64_t totalSize);
    void Write(FileList files, std::int64_t offset, std::span<const std::uint8_t> buffer,
               std::int64_t totalSize);

protected:
    PieceWriter() = default;
};

} // namespace Kelvane::Client
