// The PieceWriter the app gives the engine: torrent files on the local disk,
// through a FileStreamBuffer of at most 10 open streams. It remembers which
// files were written since they were last made durable, so that Sync of a
// torrent's files (before a fast-resume record is written) reaches the files
// whose streams the cache has already closed, and skips the untouched ones.
// "Disk IO" loop only.
#pragma once

#include "engine/client/disk/FileStreamBuffer.hpp"
#include "engine/client/disk/PieceWriter.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Kelvane::Client {

class DiskWriter : public PieceWriter {
public:
    static constexpr int DefaultMaxStreams = 10;

    DiskWriter();
    explicit DiskWriter(int maxStreams);

    using PieceWriter::Close;
    using PieceWriter::Read;
    using PieceWriter::Sync;
    using PieceWriter::Write;

    bool Exists(const Common::TorrentFile& file) override;
    void Close(const Common::TorrentFile& file) override;
    void Dispose() override;
    // A FileReader: its own read-only descriptors, so that hash threads read
    // beside the disk loop without sharing this writer's stream cache.
    std::unique_ptr<PieceWriter> OpenReader() override;
    // Also starts the kernel writing the file's dirty pages (not waited for).
    void Flush(const Common::TorrentFile& file) override;
    // fdatasync of a file written since its last sync; nothing for the others.
    void Sync(const Common::TorrentFile& file) override;
    // Fewer bytes than asked when the file on disk does not reach the end of the range yet.
    int Read(const Common::TorrentFile& file, std::int64_t offset, std::span<std::uint8_t> buffer) override;
    void Write(const Common::TorrentFile& file, std::int64_t offset,
               std::span<const std::uint8_t> buffer) override;

    const FileStreamBuffer& Streams() const { return streamsBuffer_; }

private:
    FileStreamBuffer streamsBuffer_;
    // The stream of a file to write or read, refused (IOException) when the
    // file was removed since this writer wrote to it: its data is gone, and
    // writing on would lose every further block without a word. Refused
    // until the torrent closes the file.
    TorrentFileStream& StreamOf(const Common::TorrentFile& file, Platform::FileAccess access);

    std::unordered_set<std::string> unsynced_; // FullPaths written since their last sync
    std::unordered_set<std::string> written_;  // FullPaths this writer has written to
    // The folders of the files in written_, each with how many of them it
    // holds: a file first written into a folder below one of these that has
    // gone would make the removed folders again.
    std::unordered_map<std::string, int> folders_;
};

} // namespace Kelvane::Client
