// The DiskWriter's cache of open file streams: at most maxStreams of them
// (10 in the writer the app builds), least recently used first, so that a
// torrent of many files never holds more descriptors than that and the files
// in use are not reopened for every block. Opening a stream for writing on a
// file open only for reading reopens it. Runs on the "Disk IO" loop only.
#pragma once

#include "engine/client/disk/TorrentFileStream.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace Kelvane::Client {

class FileStreamBuffer {
public:
    // 0 means no limit; a negative count is an ArgumentOutOfRangeException "maxStreams".
    explicit FileStreamBuffer(int maxStreams);
    ~FileStreamBuffer();
    FileStreamBuffer(const FileStreamBuffer&) = delete;
    FileStreamBuffer& operator=(const FileStreamBuffer&) = delete;

    // The cached stream opened for this FullPath (compared exactly), or null.
    TorrentFileStream* FindStream(std::string_view path) const;
    // The file's stream, opened when not cached (its folder created when the
    // file is missing) and made the most recently used. A file on disk longer
    // than the torrent says is cut to the torrent's length when it is opened
    // for writing (not for reading). Failures to open are raised.
    TorrentFileStream& GetStream(const Common::TorrentFile& file, Platform::FileAccess access);
    // Appends the stream, first closing the least recently used one when full.
    void Add(std::unique_ptr<TorrentFileStream> stream);
    // Closes the stream and forgets it.
    void CloseAndRemove(TorrentFileStream* stream);
    // Closes every stream.
    void Dispose();

    std::size_t Count() const { return streams_.size(); }
    int MaxStreams() const { return maxStreams_; }

private:
    std::vector<std::unique_ptr<TorrentFileStream>> streams_; // least recently used first
    int maxStreams_;
};

} // namespace Kelvane::Client
