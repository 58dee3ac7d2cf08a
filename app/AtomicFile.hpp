// Writing the app's state files so that a crash at any moment leaves either
// the old file or the new one, never a mix.
//
// Write: the bytes go to a temporary file in the same folder, which is
// flushed to the disk (fsync), renamed over the target, and then the folder
// itself is flushed so the rename survives a power cut.
//
// WriteBatch (the saves of settings, fast resume, history, DHT nodes): each
// file has a spare, ".<name>.spare", holding its previous version. The new
// bytes are written over the spare's own blocks, every spare is flushed
// (fdatasync, many at once on a few threads), then spare and target change
// places in one step (renameat2 RENAME_EXCHANGE) and each folder is flushed. No file is created or freed in a
// steady save, which is what makes rewriting a thousand torrents' files cheap: on ext4 freeing the replaced
// file cost milliseconds per file. (A syncfs per batch was tried: it flushes every other process's writes
// too, which made a save cost what the rest of the machine had written.) A spare is only ever written by the
// one process that owns the data folder (the app is single-instance).
//
// Temporary files are named ".<name>.tmp-<pid>-<n>"; RemoveStaleTemporaries
// clears the ones a killed process left behind, and spares without a file.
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
    // A batch flushes this many files at a time, on up to FlushThreads threads.
    static constexpr std::size_t FlushChunk = 256;
    static constexpr std::size_t FlushThreads = 16;

    // Throws Platform::IOException (with the system error) when any step fails;
    // the target then still holds its previous content.
    static void Write(const std::string& path, std::span<const std::uint8_t> bytes);
    static void Write(const std::string& path, const std::string& text);
    // Every file of the batch is either written or left as it was; a failure
    // of one file is thrown after the others have been attempted.
    static void WriteBatch(const std::vector<FileWrite>& files);
    // Deletes the file (and its spare) and flushes its folder; a missing file is fine.
    static void Delete(const std::string& path);
    // Removes the temporaries of earlier processes in the folder, spares
    // whose file is gone, and the engine's unfinished ".<name>.torrent.part-<n>"
    // files. Returns how many.
    static int RemoveStaleTemporaries(const std::string& folder);
    // Flushes a folder's entries (renames, deletions) to the disk.
    static void SyncFolder(const std::string& folder);
};

} // namespace Kelvane::GUI
