// The engine's only path to torrent data on disk: block writes after download,
// block reads for peers' requests, piece hashing and the hash check of a whole
// torrent, flushes, syncs, existence tests and closing a torrent's files.
// Requests queue here and are carried out on the "Disk IO" loop
// (MainLoop::DiskIOLoop) under a read and a write limiter, through the
// engine's PieceWriter; a failure puts the torrent concerned into its error
// state (TorrentManager::SetError) and the loop carries on.
//
// Safety: every file a request touches must lie inside the torrent's save
// folder (SaveFolderGuard), else the request fails as a read or write failure
// of that torrent and no file is opened. Offsets are 64-bit and checked: a
// read outside the torrent is refused (its callback gets false) without
// touching the disk or the torrent's state.
//
// Threads: any thread may queue. Read and write callbacks run on the disk loop
// (or, for reads, on the loop the caller names) and must not touch engine
// state there: they post to the engine loop. Hash results arrive on the
// engine loop. The disk loop never waits on the engine loop; the engine loop
// waits on the disk loop only for CheckAnyFilesExist and SyncFiles.
//
// Every request completes exactly once, also at disposal: Dispose carries out
// the queued writes and fails the queued reads and hashes, so no caller is
// left waiting; what is queued after disposal completes the same way at once.
#pragma once

#include "engine/client/disk/TorrentError.hpp"
#include "engine/client/runtime/PooledBuffer.hpp"
#include "platform/Task.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Common {
class Torrent;
}

namespace Kelvane::Client {

class ClientEngine;
class MainLoop;
class PieceWriter;
class RateLimiter;
class TorrentManager;

class DiskManager : public std::enable_shared_from_this<DiskManager> {
public:
    using PieceHash = std::array<std::uint8_t, 20>;
    // On the disk loop, once the write was carried out (also when it failed).
    using WriteCallback = std::function<void(bool done)>;
    // On the disk loop (or the loop named); ok when every byte was read. The buffer comes back.
    using ReadCallback = std::function<void(bool ok, PooledBuffer buffer)>;
    // Bytes at a torrent offset, read into memory the caller owns.
    struct ReadRange {
        std::int64_t Offset = 0;
        std::span<std::uint8_t> Into;
    };
    // On the disk loop; per range, in order: every byte of it was read.
    using ReadRangesCallback = std::function<void(std::vector<bool> ok)>;
    // On the engine loop; none when a read failed or fell short.
    using HashCallback = std::function<void(std::optional<PieceHash> hash)>;
    // One result of a hash check, on the engine loop, in piece order; false
    // stops the check (no further result is delivered).
    using PieceHashCallback = std::function<bool(int pieceIndex, std::optional<PieceHash> hash)>;

    // A torrent as the disk sees it, taken when a request is made: its
    // metainfo (none: nothing can be read or written), the folder its files
    // must lie in, and the manager that hears of failures.
    struct Target {
        // From the manager's Torrent() and SavePath(); a null manager is a
        // target without metainfo. Defined beside TorrentManager: the disk
        // holds a torrent only as this weak reference and never looks inside.
        Target(const std::shared_ptr<TorrentManager>& manager); // NOLINT: implicit by design
        Target(std::shared_ptr<const Common::Torrent> torrent, std::string saveFolder,
               std::weak_ptr<TorrentManager> manager = {});

        std::shared_ptr<const Common::Torrent> Torrent;
        std::string SaveFolder;
        std::weak_ptr<TorrentManager> Manager;
        // The manager's run when the work was queued: a failure of work from
        // before a Stop does not put the stopped, or restarted, torrent in error.
        std::uint64_t Run = 0;
    };

    // How a failure reaches its torrent (the engine passes one that hands it to
    // TorrentManager::SetError when the target has a manager); without one,
    // failures are only what the callbacks report. Runs on the disk loop.
    using ErrorHandler = std::function<void(const Target& target, Reason reason, std::exception_ptr failure)>;

    // Starts the 1 s disk tick (speed monitors, queue drain) on the disk loop.
    // Limiters start unlimited. A null writer is an ArgumentNullException "writer".
    DiskManager(std::weak_ptr<ClientEngine> engine, std::shared_ptr<PieceWriter> writer);
    DiskManager(std::weak_ptr<ClientEngine> engine, std::shared_ptr<PieceWriter> writer,
                ErrorHandler onError);
    // Disposes (without waiting) when Dispose was not called.
    ~DiskManager();
    DiskManager(const DiskManager&) = delete;
    DiskManager& operator=(const DiskManager&) = delete;

    // The loop all disk work runs on.
    static MainLoop& IOLoop();

    // Writes the first count bytes of buffer at torrent offset (all files laid
    // end to end). The buffer goes back to its pool when the write is done.
    // Called on the disk loop, the write is carried out at once.
    void QueueWrite(const Target& target, std::int64_t offset, PooledBuffer buffer, int count,
                    WriteCallback callback);
    // Reads count bytes at torrent offset into the first count bytes of buffer
    // (which must hold them: else ArgumentOutOfRangeException "count"). With
    // a completion loop, the callback is queued there instead of run on the
    // disk loop. Called on the disk loop, the read is carried out at once.
    void QueueRead(const Target& target, std::int64_t offset, PooledBuffer buffer, int count,
                   ReadCallback callback, MainLoop* completionLoop = nullptr);
    // Reads each range into its span as one request of the read queue (one
    // pass of the read limiter for all their bytes, one callback). The spans
    // must stay valid until the callback. A range outside the torrent fails
    // alone; a failure of the data is reported to the torrent as QueueRead's.
    void QueueReads(const Target& target, std::vector<ReadRange> ranges, ReadRangesCallback callback);
    // SHA-1 of one piece, read into one reused buffer and hashed on the disk
    // loop; the result is queued to the engine loop. Called on the disk loop
    // (the completion of a piece's last write), it is hashed at once.
    void BeginGetHash(const Target& target, int pieceIndex, HashCallback callback);
    // The hash check of count pieces from firstPiece. Without a read limit the
    // pieces are read and hashed side by side on the hash threads (each
    // thread one piece at a time, through its own PieceWriter::OpenReader, or
    // through the disk loop when the writer has none); with one, each piece
    // is read and hashed in turn on the disk loop as one request of the read
    // queue, so other work interleaves. Either way each byte is read once,
    // results reach the engine loop in piece order as soon as the pieces
    // before them are in, and a check holds at most one buffer of
    // min(piece length, 1 MiB) per hash thread.
    void BeginGetHashes(const Target& target, int firstPiece, int count, PieceHashCallback callback);
    // Whether the writer finds at least one of the torrent's files. Waits on
    // the disk loop (callers: the engine loop or app threads).
    bool CheckAnyFilesExist(const Target& target);
    // Flushes every file of the torrent that holds the piece; does not wait.
    void QueueFlush(const Target& target, int pieceIndex);
    // Carries out the torrent's queued writes, makes its files durable and
    // closes them. The task completes when that is over, failed or not.
    Platform::Task<> CloseFileStreams(const Target& target);
    // For a complete torrent: every file wanted (not DoNotDownload) that is
    // empty or on disk is opened for writing, so each exists with its length
    // (empty ones are made, longer ones cut). A failure is a WriteFailure of
    // the torrent. Does not wait.
    void CompleteFiles(const Target& target);
    // Closes the torrent's files without syncing them or reporting a failure:
    // for a torrent stopped from Error, whose files may be gone. Not waited for.
    void ReleaseFiles(const Target& target);
    // Carries out the torrent's queued writes and makes its written files
    // durable (fdatasync), waiting on the disk loop: the torrent manager calls
    // it before a fast-resume record vouches for the data. False when a file
    // could not be synced (the torrent then has a WriteFailure).
    bool SyncFiles(const Target& target);

    // Once: completes the queued requests as above, stops the tick and disposes
    // the writer on the disk loop (waiting for it).
    void Dispose();
    bool Disposed() const;

    // Writes waiting in the queue; any thread, no lock (DiskWriterLimiter,
    // ClientEngine::IsWriteBufferOverLimit).
    std::size_t QueuedWrites() const;
    // Refilled by the engine every second tick from EngineSettings::MaxReadRate/MaxWriteRate.
    const std::shared_ptr<RateLimiter>& ReadLimiter() const { return readLimiter_; }
    const std::shared_ptr<RateLimiter>& WriteLimiter() const { return writeLimiter_; }
    // Threads a hash check spreads over (0: one per core; at most 64), from
    // EngineSettings::HashThreads; any thread, used by the next check.
    void SetHashThreads(int threads);
    // Measured rates in bytes per second, updated by the disk tick (any thread).
    int ReadRate() const;
    int WriteRate() const;

private:
    struct BufferedIO;
    struct Core;

    std::weak_ptr<ClientEngine> engine_;
    std::shared_ptr<RateLimiter> readLimiter_;
    std::shared_ptr<RateLimiter> writeLimiter_;
    // Shared with the disk loop's timer and queued work, which may outlive this object.
    std::shared_ptr<Core> core_;
};

} // namespace Kelvane::Client
