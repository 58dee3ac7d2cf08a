// Writing the app's state files so that a crash at any moment leaves either
// the old file or the new one, never a mix: the bytes go to a temporary file
// in the same folder, which is flushed to the disk (fsync), renamed over the
// target, and then the folder itself is flushed so the rename survives a
// power cut. A batch writes every temporary file first and flushes each
// folder once, which is what makes a save of a thousand torrents cheap.
//
// Temporary files are named ".<name>.tmp-<pid>-<n>"; RemoveStaleTemporaries
// clears the ones a killed process left behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::GUI {

struct FileWrite {
    std::string Path; // absolute
    std::vector<std::uint8_t> Bytes;
};

class AtomicFile {
public:
    // Batches of this many files or more flush each file system once.
    static constexpr std::size_t FlushOnceFrom = 8;

    // Throws Platform::IOException (with the system error) when any step fails;
    // the target then still holds its previous content.
    static void Write(const std::string& path, std::span<const std::uint8_t> bytes);
    static void Write(const std::string& path, const std::string& text);
    // Every file of the batch is either written or left as it was; a failure
    // of one file is thrown after the others have been attempted.
    static void WriteBatch(const std::vector<FileWrite>& files);
    // Deletes the file and flushes its folder; a missing file is fine.
    static void Delete(const std::string& path);
    // Removes the temporaries of earlier processes in the folder, and the
    // engine's unfinished ".<name>.torrent.part-<n>" files. Returns how many.
    static int RemoveStaleTemporaries(const std::string& folder);
    // Flushes a folder's entries (renames, deletions) to the disk.
    static void SyncFolder(const std::string& folder);
};

} // namespace Kelvane::GUI
