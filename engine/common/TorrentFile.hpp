// TorrentFile: one file of a torrent. Its place in the torrent's byte stream
// is given as the range of pieces that hold its bytes; it carries its own
// download priority (set by the app, read by the picker) and a bit field of
// which of its pieces are verified (bit k is piece StartPieceIndex + k).
//
// Path is the file's path inside the torrent, elements joined with "/";
// FullPath is where it lies on disk (the torrent manager roots it in the save
// folder). OriginalPath is Path as the metainfo gave it, kept when Path is
// renamed (a ".url" file): a web seed serves the file under that name. Files are shared between the manager,
// the picker and the disk code, so they live in std::shared_ptr and are not copied.
#pragma once

#include "engine/common/BitField.hpp"
#include "engine/common/Priority.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Kelvane::Common {

class TorrentFile {
public:
    using Checksum = std::optional<std::vector<uint8_t>>;

    // A missing fullPath is path; a missing range is 0 to 0. An endIndex below
    // startIndex - 1 is an ArgumentOutOfRangeException naming "length".
    TorrentFile(std::string path, int64_t length);
    TorrentFile(std::string path, int64_t length, std::string fullPath);
    TorrentFile(std::string path, int64_t length, int32_t startIndex, int32_t endIndex);
    TorrentFile(std::string path, int64_t length, std::string fullPath, int32_t startIndex, int32_t endIndex,
                Checksum md5 = std::nullopt, Checksum ed2k = std::nullopt, Checksum sha1 = std::nullopt);
    TorrentFile(const TorrentFile&) = delete;
    TorrentFile& operator=(const TorrentFile&) = delete;

    const std::string& Path() const { return path_; }
    void SetPath(std::string path) { path_ = std::move(path); }
    const std::string& OriginalPath() const { return originalPath_; }
    const std::string& FullPath() const { return fullPath_; }
    void SetFullPath(std::string fullPath) { fullPath_ = std::move(fullPath); }
    int64_t Length() const { return length_; }
    int32_t StartPieceIndex() const { return startPieceIndex_; }
    int32_t EndPieceIndex() const { return endPieceIndex_; }

    Common::Priority Priority() const { return priority_.load(std::memory_order_relaxed); }
    void SetPriority(Common::Priority priority) { priority_.store(priority, std::memory_order_relaxed); }

    // The verified pieces of this file, EndPieceIndex - StartPieceIndex + 1 bits.
    Common::BitField& BitField() { return bitField_; }
    const Common::BitField& BitField() const { return bitField_; }

    // The file's pieces as a field of the whole torrent, made on the first call
    // and kept: later calls return it whatever pieceCount they give. An
    // EndPieceIndex at or beyond pieceCount is an ArgumentOutOfRangeException
    // naming "index" (and nothing is kept).
    const Common::BitField& GetSelector(int pieceCount);

    const Checksum& MD5() const { return md5_; }
    const Checksum& ED2K() const { return ed2k_; }
    const Checksum& SHA1() const { return sha1_; }

    // Same Path and Length.
    bool Equals(const TorrentFile& other) const { return path_ == other.path_ && length_ == other.length_; }
    friend bool operator==(const TorrentFile& a, const TorrentFile& b) { return a.Equals(b); }
    size_t GetHashCode() const;
    // "File: <path> StartIndex: <first piece> EndIndex: <last piece>"
    std::string ToString() const;

private:
    std::string path_;
    std::string originalPath_;
    std::string fullPath_;
    int64_t length_;
    int32_t startPieceIndex_;
    int32_t endPieceIndex_;
    std::atomic<Common::Priority> priority_{Common::Priority::Normal};
    Common::BitField bitField_;
    std::mutex selectorLock_;
    std::optional<Common::BitField> selector_;
    Checksum md5_;
    Checksum ed2k_;
    Checksum sha1_;
};

} // namespace Kelvane::Common
