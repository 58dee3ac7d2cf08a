// An open file of a torrent: the platform FileStream opened on a file's
// FullPath, remembering that path so the stream cache can find it again. It
// adds what the engine needs beyond a plain stream: making written data
// durable (fdatasync) before a fast-resume record vouches for it.
#pragma once

#include "platform/FileStream.hpp"

#include <string>

namespace Kelvane::Common {
class TorrentFile;
}

namespace Kelvane::Client {

class TorrentFileStream : public Platform::FileStream {
public:
    // Opens file.FullPath() with the mode and access given, share None and a
    // 16 KiB buffer. The path is taken as it is: callers check it first.
    TorrentFileStream(const Common::TorrentFile& file, Platform::FileMode mode, Platform::FileAccess access);

    // The FullPath the stream was opened for (not resolved: lookups compare it exactly).
    const std::string& FullPath() const { return fullPath_; }

    // Pushes the file's written data to the storage device (fdatasync); a
    // failure is the platform's IOException.
    void SyncData();
    // The same for a file that has no open stream, by its path.
    static void SyncData(const std::string& path);
    // Asks the kernel to start writing the file's dirty pages to disk now,
    // without waiting, so that a later sync finds little left to do.
    void StartWriteback();
    // Whether the file no longer has a name on disk (it, or its folder, was
    // deleted while open): what is written to it then is lost.
    bool Removed() const;

private:
    std::string fullPath_;
};

} // namespace Kelvane::Client
