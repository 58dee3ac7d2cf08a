/*
 * Keeps open streams in a vector ordered by use, with GetStream as the way in: it reuses a cached
 * stream or opens one and passes it to Add, which evicts from the front. The buffer owns the
 * streams, so a pointer or reference it hands out holds only until that stream is closed, which a
 * later GetStream for another file may do.
 */
#include "engine/client/disk/FileStreamBuffer.hpp"

#include "engine/client/runtime/Logger.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Directory.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/Exceptions.hpp"
#include "platform/File.hpp"

#include <algorithm>

namespace Kelvane::Client {

FileStreamBuffer::FileStreamBuffer(int maxStreams) : maxStreams_(maxStreams) {
    // Checked before the cast below, which would turn -1 into an enormous size to reserve.
    if (maxStreams < 0)
        throw Platform::ArgumentOutOfRangeException("maxStreams");
    streams_.reserve(static_cast<std::size_t>(maxStreams));
}

FileStreamBuffer::~FileStreamBuffer() {
    Dispose();
}

// A lookup leaves the order of use as it is; only GetStream counts as a use.
TorrentFileStream* FileStreamBuffer::FindStream(std::string_view path) const {
    for (const auto& stream : streams_)
        if (stream->FullPath() == path)
            return stream.get();
    return nullptr;
}

TorrentFileStream& FileStreamBuffer::GetStream(const Common::TorrentFile& file, Platform::FileAccess access) {
    const auto& log = Logger::GetLogger();
    try {
        if (auto* found = FindStream(file.FullPath())) {
            // A writable stream serves reads too, so a read after a write does not reopen the
            // file.
            if (access == Platform::FileAccess::Read || found->CanWrite()) {
                const auto at = std::find_if(streams_.begin(), streams_.end(),
                                             [found](const auto& stream) { return stream.get() == found; });
                std::rotate(at, at + 1, streams_.end());
                return *streams_.back();
            }
            log.Info("Didn't have write permission - reopening");
            // This destroys the stream, so found must not be used afterwards. Control goes on to
            // the opening code below, and the freed slot spares the other streams from eviction.
            CloseAndRemove(found);
        }

        const std::string& path = file.FullPath();
        if (!Platform::File::Exists(path)) {
            // For "/a/b/c.bin" the folder is "/a/b"; a bare name or a file directly under the root
            // has none to create.
            const auto slash = path.rfind('/');
            if (slash != std::string::npos && slash > 0)
                Platform::Directory::CreateDirectory(path.substr(0, slash));
        }
        auto stream = std::make_unique<TorrentFileStream>(file, Platform::FileMode::OpenOrCreate, access);
        // A file longer on disk than the torrent says is cut to its length once
        // we write to it: stale trailing bytes would make the finished file
        // differ from the torrent's. Reading alone (a hash check) changes nothing.
        if (access == Platform::FileAccess::ReadWrite && stream->Length() > file.Length())
            stream->SetLength(file.Length());
        // Moving the unique_ptr leaves the stream object where it is, so this reference is still
        // good after Add.
        auto& opened = *stream;
        Add(std::move(stream));
        return opened;
    } catch (...) {
        log.Error("error creating file stream: {0}",
                  Platform::ExceptionExtensions::GetFullText(std::current_exception()));
        throw;
    }
}

void FileStreamBuffer::Add(std::unique_ptr<TorrentFileStream> stream) {
    if (!stream)
        throw Platform::ArgumentNullException("stream");
    const auto& log = Logger::GetLogger();
    log.Debug("Opening filestream: {0}", stream->FullPath());
    // With a limit of 10 and 10 streams open, the front one goes before the new one is appended,
    // so the count never reaches 11.
    if (maxStreams_ != 0 && streams_.size() >= static_cast<std::size_t>(maxStreams_)) {
        log.Debug("We've reached capacity: {0}", streams_.size());
        CloseAndRemove(streams_.front().get());
    }
    streams_.push_back(std::move(stream));
}

void FileStreamBuffer::CloseAndRemove(TorrentFileStream* stream) {
    const auto at =
        std::find_if(streams_.begin(), streams_.end(), [stream](const auto& s) { return s.get() == stream; });
    if (at == streams_.end())
        return;
    Logger::GetLogger().Debug("Closing and removing: {0}", stream->FullPath());
    // Taken out of the vector before Dispose, so the cache has already forgotten the stream if
    // closing it throws.
    auto owned = std::move(*at);
    streams_.erase(at);
    owned->Dispose();
}

void FileStreamBuffer::Dispose() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& stream : streams)
        stream->Dispose();
}

} // namespace Kelvane::Client
