// Reads torrent files for one thread beside the disk loop (DiskWriter's
// OpenReader): its own read-only descriptors, at most MaxStreams open, least
// recently used closed first. A file that is not there reads as no bytes and
// is not created: a check only looks. The disk manager checks each path
// against the torrent's folder before it reads here. One thread at a time.
#pragma once

#include "engine/client/disk/PieceWriter.hpp"

#include <memory>
#include <string>
#include <vector>

namespace Kelvane::Platform {
class FileStream;
}

namespace Kelvane::Client {

class FileReader final : public PieceWriter {
public:
    static constexpr std::size_t MaxStreams = 4;

    FileReader();
    ~FileReader() override;

    using PieceWriter::Close;
    using PieceWriter::Read;
    using PieceWriter::Sync;
    using PieceWriter::Write;

    bool Exists(const Common::TorrentFile& file) override;
    void Close(const Common::TorrentFile& file) override;
    void Dispose() override;
    void Flush(const Common::TorrentFile&) override {}
    int Read(const Common::TorrentFile& file, std::int64_t offset, std::span<std::uint8_t> buffer) override;
    // A reader writes nothing: InvalidOperationException.
    void Write(const Common::TorrentFile& file, std::int64_t offset,
               std::span<const std::uint8_t> buffer) override;

private:
    struct Open {
        std::string path;
        std::unique_ptr<Platform::FileStream> stream;
    };
    std::vector<Open> streams_; // least recently used first
};

} // namespace Kelvane::Client
