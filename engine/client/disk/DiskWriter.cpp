#include "engine/client/disk/DiskWriter.hpp"

#include "engine/client/disk/FileReader.hpp"

#include "engine/client/runtime/Logger.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"
#include "platform/File.hpp"

#include <filesystem>

namespace Kelvane::Client {

namespace {

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

void CheckRange(const Common::TorrentFile& file, std::int64_t offset, std::size_t count) {
    if (offset < 0 || offset > file.Length() || count > static_cast<std::uint64_t>(file.Length() - offset))
        throw Platform::ArgumentOutOfRangeException("offset");
}

} // namespace

DiskWriter::DiskWriter() : DiskWriter(DefaultMaxStreams) {}

DiskWriter::DiskWriter(int maxStreams) : streamsBuffer_(maxStreams) {}

bool DiskWriter::Exists(const Common::TorrentFile& file) {
    return Platform::File::Exists(file.FullPath());
}

void DiskWriter::Close(const Common::TorrentFile& file) {
    if (auto* stream = streamsBuffer_.FindStream(file.FullPath()))
        streamsBuffer_.CloseAndRemove(stream);
    // Closed with its torrent: a later start may find it gone and make it anew.
    if (written_.erase(file.FullPath()) > 0) {
        const auto at = folders_.find(FolderOf(file.FullPath()));
        if (at != folders_.end() && --at->second == 0)
            folders_.erase(at);
    }
}

std::unique_ptr<PieceWriter> DiskWriter::OpenReader() {
    return std::make_unique<FileReader>();
}

void DiskWriter::Dispose() {
    // What was written must reach the disk even when the engine goes away
    // mid-download: a record saved afterwards vouches for it.
    for (const auto& path : unsynced_) {
        try {
            if (auto* stream = streamsBuffer_.FindStream(path)) {
                stream->Flush();
                stream->SyncData();
            } else {
                TorrentFileStream::SyncData(path);
            }
        } catch (const std::exception& e) {
            Logger::GetLogger().Error("Sync of {0} failed: {1}", path, e.what());
        }
    }
    streamsBuffer_.Dispose();
    unsynced_.clear();
    written_.clear();
    folders_.clear();
}

TorrentFileStream& DiskWriter::StreamOf(const Common::TorrentFile& file, Platform::FileAccess access) {
    const std::string& path = file.FullPath();
    if (written_.contains(path)) {
        auto* cached = streamsBuffer_.FindStream(path);
        if (cached ? cached->Removed() : !Platform::File::Exists(path)) {
            if (cached)
                streamsBuffer_.CloseAndRemove(cached);
            throw Platform::IOException("The file " + path + " was removed while the torrent was using it",
                                        std::make_error_code(std::errc::no_such_file_or_directory));
        }
    } else if (access == Platform::FileAccess::ReadWrite && !folders_.empty() &&
               !streamsBuffer_.FindStream(path)) {
        // A first write makes the file's missing folders, but not again those
        // the user deleted under the torrent: its data would go back there.
        for (auto folder = FolderOf(path); !folder.empty(); folder = FolderOf(folder)) {
            if (folders_.contains(folder)) {
                std::error_code error;
                if (!std::filesystem::is_directory(folder, error))
                    throw Platform::IOException("The folder " + folder +
                                                    " was removed while the torrent was using it",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
                break;
            }
        }
    }
    return streamsBuffer_.GetStream(file, access);
}

void DiskWriter::Flush(const Common::TorrentFile& file) {
    if (auto* stream = streamsBuffer_.FindStream(file.FullPath())) {
        stream->Flush();
        // Hashed data starts on its way to the disk at once: the sync when
        // the torrent stops then waits for little, and less is lost in a crash.
        stream->StartWriteback();
    }
}

void DiskWriter::Sync(const Common::TorrentFile& file) {
    const auto at = unsynced_.find(file.FullPath());
    if (at == unsynced_.end())
        return;
    if (auto* stream = streamsBuffer_.FindStream(file.FullPath())) {
        stream->Flush();
        stream->SyncData();
    } else {
        TorrentFileStream::SyncData(file.FullPath());
    }
    unsynced_.erase(at);
}

int DiskWriter::Read(const Common::TorrentFile& file, std::int64_t offset, std::span<std::uint8_t> buffer) {
    CheckRange(file, offset, buffer.size());
    auto& stream = StreamOf(file, Platform::FileAccess::Read);
    // A read stops short only at the end of the file, so a file that does not
    // reach the end of the range yet gives fewer bytes: no length query needed.
    stream.Seek(offset, Platform::SeekOrigin::Begin);
    return stream.Read(buffer);
}

void DiskWriter::Write(const Common::TorrentFile& file, std::int64_t offset,
                       std::span<const std::uint8_t> buffer) {
    CheckRange(file, offset, buffer.size());
    auto& stream = StreamOf(file, Platform::FileAccess::ReadWrite);
    stream.Seek(offset, Platform::SeekOrigin::Begin);
    stream.Write(buffer);
    if (!buffer.empty() && !unsynced_.contains(file.FullPath())) {
        unsynced_.insert(file.FullPath());
        if (written_.insert(file.FullPath()).second)
            ++folders_[FolderOf(file.FullPath())];
    }
}

} // namespace Kelvane::Client
