/*
 * Answers positioned reads from a small vector of open streams kept in order of use. Read checks
 * the range, finds the path's stream or opens one at the back, then seeks and reads. Close and
 * Dispose drop entries, so a later Read of the same path opens it again.
 */
#include "engine/client/disk/FileReader.hpp"

#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"
#include "platform/File.hpp"
#include "platform/FileStream.hpp"

#include <algorithm>

namespace Kelvane::Client {

FileReader::FileReader() = default;
FileReader::~FileReader() = default;

bool FileReader::Exists(const Common::TorrentFile& file) {
    return Platform::File::Exists(file.FullPath());
}

void FileReader::Close(const Common::TorrentFile& file) {
    std::erase_if(streams_, [&](const Open& open) { return open.path == file.FullPath(); });
}

void FileReader::Dispose() {
    streams_.clear();
}

int FileReader::Read(const Common::TorrentFile& file, std::int64_t offset, std::span<std::uint8_t> buffer) {
    // The offset is compared with the length first, so the difference cast to unsigned is never
    // negative. With a length of 100, 10 bytes at offset 90 pass and 11 throw.
    if (offset < 0 || offset > file.Length() ||
        buffer.size() > static_cast<std::uint64_t>(file.Length() - offset))
        throw Platform::ArgumentOutOfRangeException("offset");
    const std::string& path = file.FullPath();
    auto at =
        std::find_if(streams_.begin(), streams_.end(), [&](const Open& open) { return open.path == path; });
    if (at == streams_.end()) {
        // For a non-empty slice this 0 differs from the count asked, so the range form of Read
        // stops and returns false.
        if (!Platform::File::Exists(path))
            return 0;
        if (streams_.size() >= MaxStreams)
            streams_.erase(streams_.begin());
        streams_.push_back({path, std::make_unique<Platform::FileStream>(path, Platform::FileMode::Open,
                                                                         Platform::FileAccess::Read,
                                                                         Platform::FileShare::ReadWrite)});
        at = streams_.end() - 1;
    } else {
        // A hit on A in [A, B, C] gives [B, C, A]; the iterator then points at B, so it is set
        // again to the last entry.
        std::rotate(at, at + 1, streams_.end());
        at = streams_.end() - 1;
    }
    auto& stream = *at->stream;
    stream.Seek(offset, Platform::SeekOrigin::Begin);
    return stream.Read(buffer);
}

void FileReader::Write(const Common::TorrentFile&, std::int64_t, std::span<const std::uint8_t>) {
    throw Platform::InvalidOperationException("A file reader does not write");
}

} // namespace Kelvane::Client
