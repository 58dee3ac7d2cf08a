/*
 * Builds one file's record within a torrent and answers questions about the pieces it covers. The
 * shorter constructors delegate to the full one, which sizes the bit field from the piece range.
 * GetSelector later turns that same range into a torrent-wide field, guarded by its own mutex.
 */
#include "engine/common/TorrentFile.hpp"

#include "platform/Exceptions.hpp"

#include <climits>
#include <functional>

namespace Kelvane::Common {

namespace {

// The bit count of a range; computed wide so that no range overflows it.
int RangeLength(int32_t startIndex, int32_t endIndex) {
    // Both ends count, so 3 to 5 gives 3 bits and 0 to 0 gives 1. An end just below the start
    // gives an empty field.
    int64_t length = static_cast<int64_t>(endIndex) - startIndex + 1;
    if (length < 0 || length > INT_MAX)
        throw Platform::ArgumentOutOfRangeException("length");
    return static_cast<int>(length);
}

} // namespace

TorrentFile::TorrentFile(std::string path, int64_t length) : TorrentFile(path, length, path, 0, 0) {}

TorrentFile::TorrentFile(std::string path, int64_t length, std::string fullPath)
    : TorrentFile(std::move(path), length, std::move(fullPath), 0, 0) {}

TorrentFile::TorrentFile(std::string path, int64_t length, int32_t startIndex, int32_t endIndex)
    : TorrentFile(path, length, path, startIndex, endIndex) {}

// originalPath_ copies path_, not the parameter, which has been moved from by then; this needs
// path_ to stay declared first.
TorrentFile::TorrentFile(std::string path, int64_t length, std::string fullPath, int32_t startIndex,
                         int32_t endIndex, Checksum md5, Checksum ed2k, Checksum sha1)
    : path_(std::move(path)), originalPath_(path_), fullPath_(std::move(fullPath)), length_(length),
      startPieceIndex_(startIndex), endPieceIndex_(endIndex), bitField_(RangeLength(startIndex, endIndex)),
      md5_(std::move(md5)), ed2k_(std::move(ed2k)), sha1_(std::move(sha1)) {}

const BitField& TorrentFile::GetSelector(int pieceCount) {
    std::lock_guard lock(selectorLock_);
    if (!selector_) {
        Common::BitField selector(pieceCount);
        for (int32_t i = startPieceIndex_; i <= endPieceIndex_; ++i)
            selector.Set(i, true);
        selector_.emplace(std::move(selector));
    }
    // The reference outlives the lock because selector_ is never replaced once set.
    return *selector_;
}

size_t TorrentFile::GetHashCode() const {
    return std::hash<std::string>{}(path_);
}

std::string TorrentFile::ToString() const {
    return "File: " + path_ + " StartIndex: " + std::to_string(startPieceIndex_) +
           " EndIndex: " + std::to_string(endPieceIndex_);
}

} // namespace Kelvane::Common
