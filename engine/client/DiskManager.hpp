// The engine's only path to torrent data on disk: block writes after download,
// block reads for peers' requests, piece hashing, flushes, existence tests and
// closing a torrent's files. Requests queue here and are carried out on the
// "Disk IO" loop (MainLoop::DiskIOLoop) under a read and a write limiter,
// through the engine's PieceWriter; a failure puts the torrent concerned into
// its error state (TorrentManager::SetError) and the loop carries on.
//
// Threads: any thread may queue. Read and write callbacks run on the disk loop
// and must not touch engine state there: they post to the engine loop. Hash
// results arrive on the engine loop. The disk loop never waits on the engine
// loop; the engine loop waits on the disk loop only for CheckAnyFilesExist.
//
// Every queued request completes exactly once, also at disposal: Dispose
// completes what is still queued (reads with failure, writes as done), so no
// caller is left waiting.
#pragma once

#include "engine/client/PooledBuffer.hpp"
#include "platform/Task.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // On the disk loop; ok when every byte was read. The buffer comes back.
    using ReadCallback = std::function<void(bool ok, PooledBuffer buffer)>;
    // On the engine loop; none when a read failed or fell short.
    using HashCallback = std::function<void(std::optional<PieceHash> hash)>;

    // Starts the 1 s disk tick (speed monitors, queue drain) on the disk loop.
    // Limiters start unlimited.
    DiskManager(std::weak_ptr<ClientEngine> engine, std::shared_ptr<PieceWriter> writer);
    ~DiskManager();
    DiskManager(const DiskManager&) = delete;
    DiskManager& operator=(const DiskManager&) = delete;

    // The loop all disk work runs on.
    static MainLoop& IOLoop();

    // Writes the first count bytes of buffer at torrent offset (all files laid
    // end to end). The buffer goes back to its pool when the write is done.
    void QueueWrite(const std::shared_ptr<TorrentManager>& manager, std::int64_t offset, PooledBuffer buffer,
                    int count, WriteCallback callback);
    // Reads count bytes at torrent offset into the first count bytes of buffer
    // (which must hold them: else ArgumentOutOfRangeException "count").
    void QueueRead(const std::shared_ptr<TorrentManager>& manager, std::int64_t offset, PooledBuffer buffer,
                   int count, ReadCallback callback);
    // SHA-1 of one piece, read in 16 KiB chunks one after another through the
    // read queue; the result is queued to the engine loop.
    void BeginGetHash(const std::shared_ptr<TorrentManager>& manager, int pieceIndex, HashCallback callback);
    // Whether the writer finds at least one of the torrent's files. Waits on
    // the disk loop (callers: the engine loop or app threads).
    bool CheckAnyFilesExist(const std::shared_ptr<TorrentManager>& manager);
    // Flushes every file of the torrent that holds the piece; does not wait.
    void QueueFlush(const std::shared_ptr<TorrentManager>& manager, int pieceIndex);
    // Drains the queues once (so queued writes reach the disk), then closes the
    // torrent's files. The task completes when that is over, failed or not.
    Platform::Task<> CloseFileStreams(const std::shared_ptr<TorrentManager>& manager);

    // Once: completes the queued requests as above, stops the tick and disposes
    // the writer on the disk loop (waiting for it).
    void Dispose();
    bool Disposed() const { return disposed_.load(); }

    // Writes waiting in the queue; any thread, no lock (DiskWriterLimiter,
    // ClientEngine::IsWriteBufferOverLimit).
    std::size_t QueuedWrites() const { return queuedWrites_.load(); }
    // Refilled by the engine every second tick from EngineSettings::MaxReadRate/MaxWriteRate.
    const std::shared_ptr<RateLimiter>& ReadLimiter() const { return readLimiter_; }
    const std::shared_ptr<RateLimiter>& WriteLimiter() const { return writeLimiter_; }
    // Measured rates in bytes per second, published by the disk tick (any thread).
    int ReadRate() const { return readRate_.load(); }
    int WriteRate() const { return writeRate_.load(); }

private:
    struct BufferedIO;
    struct Queues;

    void ProcessQueues();
    bool DiskTick();

    std::weak_ptr<ClientEngine> engine_;
    std::shared_ptr<PieceWriter> writer_;
    std::shared_ptr<RateLimiter> readLimiter_;
    std::shared_ptr<RateLimiter> writeLimiter_;
    std::unique_ptr<Queues> queues_;
    std::atomic<std::size_t> queuedWrites_{0};
    std::atomic<int> readRate_{0};
    std::atomic<int> writeRate_{0};
    std::atomic<bool> disposed_{false};
};

} // namespace Kelvane::Client
