#include "engine/client/disk/DiskManager.hpp"

#include "engine/client/disk/HashPool.hpp"
#include "engine/client/disk/PieceWriter.hpp"
#include "engine/client/disk/RunningHashes.hpp"
#include "engine/client/disk/SaveFolderGuard.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/client/rates/SpeedMonitor.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/Exceptions.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/LogFailure.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Kelvane::Client {

namespace {

using Platform::ExceptionExtensions;

// Limiters are asked in units of this many bytes.
constexpr int LimiterUnit = 2048;
// The largest part of a piece read into the hash buffer at once: pieces up to
// this size are read whole, larger ones in parts, so the buffer stays bounded
// whatever piece length a torrent names.
constexpr std::int64_t MaxHashRead = 1 << 20;
constexpr int MonitorSamples = 12;

// A callback is someone else's code: its failure is logged and goes no further,
// so that the queue behind it is still carried out.
template <typename F> void Guarded(const char* what, F&& call) noexcept {
    try {
        call();
    } catch (...) {
        Platform::LogCurrentFailure(what);
    }
}

std::string TextOf(const std::exception_ptr& failure) {
    try {
        return ExceptionExtensions::GetMessage(failure);
    } catch (...) {
        return {};
    }
}

} // namespace

// ---- Target ------------------------------------------------------------------

DiskManager::Target::Target(std::shared_ptr<const Common::Torrent> torrent, std::string saveFolder,
                            std::weak_ptr<TorrentManager> manager)
    : Torrent(std::move(torrent)), SaveFolder(std::move(saveFolder)), Manager(std::move(manager)) {}

// ---- Requests ----------------------------------------------------------------

namespace {

// The pieces of one hash check still to do, and the piece in progress when a
// limiter held it up halfway; touched by the disk loop, except the stop flag,
// which the engine loop sets when a result is refused.
struct HashJob {
    DiskManager::Target target;
    std::int64_t next = 0;
    std::int64_t end = 0;
    DiskManager::PieceHashCallback callback;
    std::atomic<bool> stopped{false};

    bool inPiece = false;
    std::int64_t position = 0; // torrent offset of the next byte of the piece to hash
    std::int64_t pieceEnd = 0;
    std::unique_ptr<Platform::HashAlgorithm> sha1;
    // A hash asked for one downloaded piece may start from the running hash of
    // its writes; a check of the torrent reads everything.
    bool fromWrites = false;
    // Asked on the disk loop itself: hashed there and then, result queued
    // before BeginGetHash returns.
    bool onLoop = false;

    HashJob(DiskManager::Target t, std::int64_t first, std::int64_t stop, DiskManager::PieceHashCallback c)
        : target(std::move(t)), next(first), end(stop), callback(std::move(c)) {}
};

struct CheckRun;

} // namespace

struct DiskManager::BufferedIO {
    enum class Kind { Write, Read, Hash };

    Kind kind = Kind::Read;
    std::optional<Target> target; // reads and writes; a hash carries its job's
    std::int64_t offset = 0;
    int count = 0; // bytes to move (a hash asks the limiter as it reads)
    PooledBuffer buffer;
    WriteCallback onWritten;
    ReadCallback onRead;
    // A read into the caller's memory: count is the bytes of all ranges.
    std::vector<ReadRange> ranges;
    ReadRangesCallback onRanges;
    MainLoop* completionLoop = nullptr;
    std::shared_ptr<HashJob> hash;

    const Common::Torrent* TorrentOf() const {
        return target ? target->Torrent.get() : hash ? hash->target.Torrent.get() : nullptr;
    }
};

// ---- Core --------------------------------------------------------------------

struct DiskManager::Core : std::enable_shared_from_this<DiskManager::Core> {
    Core(std::shared_ptr<PieceWriter> w, std::shared_ptr<RateLimiter> read,
         std::shared_ptr<RateLimiter> write, ErrorHandler handler)
        : writer(std::move(w)), readLimiter(std::move(read)), writeLimiter(std::move(write)),
          onError(std::move(handler)) {}

    const std::shared_ptr<PieceWriter> writer;
    const std::shared_ptr<RateLimiter> readLimiter;
    const std::shared_ptr<RateLimiter> writeLimiter;
    const ErrorHandler onError;
    SpeedMonitor readMonitor{MonitorSamples};
    SpeedMonitor writeMonitor{MonitorSamples};

    std::mutex lock; // guards the two queues and the two flags below
    std::deque<BufferedIO> writeQueue;
    std::deque<BufferedIO> readQueue;
    bool drainQueued = false;
    bool disposed = false;
    std::atomic<bool> disposedFlag{false}; // the same, for readers without the lock
    std::atomic<bool> disposeCalled{false};
    std::atomic<std::size_t> queuedWrites{0};

    // Disk loop only: hashing reads each piece into this one buffer.
    std::vector<std::uint8_t> hashBuffer;

    // Disk loop only: pieces hashed as their blocks are written, so that a
    // piece's hash reads back only what it did not see (usually nothing).
    // The blocks themselves are hashed on the hash threads.
    RunningHashes running{[this](std::function<void()> job) {
        if (batchingHashes)
            batchedHashes.push_back(std::move(job));
        else
            PostHash(std::move(job), true);
    }};
    // Disk loop only: while a pass writes, the hash jobs its blocks start
    // wait here and go to the hash threads every HashBatchWrites writes, so a
    // piece's blocks wake a hash thread once, not once a block (each wake
    // took the disk thread off its core under load).
    static constexpr std::size_t HashBatchWrites = 64;
    bool batchingHashes = false;
    std::vector<std::function<void()>> batchedHashes;
    void PostBatchedHashes();

    // Threads a check hashes on (EngineSettings::HashThreads; 0: one per core).
    std::atomic<int> hashThreads{0};
    // Declared last, so its threads are gone before the rest of the core.
    HashPool hashPool;

    void Enqueue(BufferedIO io);
    void PerformNow(BufferedIO& io);
    // Carried out at once on the disk loop, queued from anywhere else.
    void Submit(BufferedIO io);
    void ProcessQueues();
    bool Tick();
    void Perform(BufferedIO& io);
    void PerformWrite(BufferedIO& io);
    void PerformRead(BufferedIO& io);
    void PerformRangeReads(BufferedIO& io);
    // False when the read limiter held the piece up (the job keeps its place).
    bool PerformHash(BufferedIO& io, bool throttled);
    bool HashStep(const std::shared_ptr<HashJob>& job, bool throttled);
    void FinishPiece(const std::shared_ptr<HashJob>& job, std::optional<PieceHash> hash);
    struct CheckWorker;
    // Work for the hash threads; first: ahead of the pieces of checks (the
    // hashes of downloaded pieces, which a download waits for).
    void PostHash(std::function<void()> job, bool first);
    void StartParallelCheck(const std::shared_ptr<HashJob>& job);
    static void CheckStep(const std::shared_ptr<Core>& core, const std::shared_ptr<CheckRun>& run,
                          const std::shared_ptr<CheckWorker>& worker);
    // A downloaded piece: its running hash finished, and what it missed read
    // back, on a hash thread.
    void StartPieceHash(const std::shared_ptr<HashJob>& job);
    // On a hash thread: [position, end) of the torrent read into the
    // worker's buffer and fed to its hasher, then the digest.
    std::optional<PieceHash> HashRange(const Target& target, std::int64_t position, std::int64_t end,
                                       CheckWorker& worker);
    // On a hash thread: piece index read and hashed whole; none when the data
    // is not all there or a read failed (reported to the torrent).
    std::optional<PieceHash> HashWhole(const HashJob& job, std::int64_t index, CheckWorker& worker);
    std::unique_ptr<PieceWriter> OpenReader();
    void CompleteUnperformed(BufferedIO& io);
    void DeliverRead(BufferedIO& io, bool ok);
    void DeliverHashes(const std::shared_ptr<HashJob>& job, std::int64_t index, std::optional<PieceHash> hash,
                       std::int64_t through);
    void CheckPaths(const Target& target, std::int64_t offset, std::int64_t count) const;
    void DrainWritesOf(const Common::Torrent* torrent);
    void Report(const Target& target, Reason reason, const std::exception_ptr& failure) noexcept;
    void DisposeOnLoop();
    void PostDrain();
};

void DiskManager::Core::PostDrain() {
    IOLoop().QueueTask([self = shared_from_this()] { self->ProcessQueues(); });
}

void DiskManager::Core::Enqueue(BufferedIO io) {
    bool post = false;
    bool late = false;
    {
        std::lock_guard guard(lock);
        if (disposed) {
            late = true;
        } else {
            if (io.kind == BufferedIO::Kind::Write) {
                writeQueue.push_back(std::move(io));
                queuedWrites.fetch_add(1);
            } else {
                readQueue.push_back(std::move(io));
            }
            if (!drainQueued)
                post = drainQueued = true;
        }
    }
    if (late) {
        // Completed on the disk loop as every request is, though never carried out.
        auto held = std::make_shared<BufferedIO>(std::move(io));
        IOLoop().QueueTask([self = shared_from_this(), held] { self->CompleteUnperformed(*held); });
        return;
    }
    if (post)
        PostDrain();
}

void DiskManager::Core::Submit(BufferedIO io) {
    if (IOLoop().IsInLoop())
        PerformNow(io);
    else
        Enqueue(std::move(io));
}

void DiskManager::Core::PerformNow(BufferedIO& io) {
    if (disposedFlag.load())
        CompleteUnperformed(io);
    else
        Perform(io);
}

void DiskManager::Core::Perform(BufferedIO& io) {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    switch (io.kind) {
    case BufferedIO::Kind::Write:
        PerformWrite(io);
        break;
    case BufferedIO::Kind::Read:
        PerformRead(io);
        break;
    case BufferedIO::Kind::Hash:
        PerformHash(io, false);
        break;
    }
}

// One pass over what is queued when it starts: writes first, then reads. A
// pass never takes more than that, so work queued on the disk loop meanwhile
// (waits of the engine, flushes, the next piece of a hash check) interleaves;
// when more is left and no limiter refused, the next pass is queued at once.
void DiskManager::Core::ProcessQueues() {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    // The completions of one pass reach the engine loop together.
    MainLoop::Batch batch(MainLoop::EngineLoop());
    std::size_t writes = 0;
    std::size_t reads = 0;
    {
        std::lock_guard guard(lock);
        drainQueued = false;
        if (disposed)
            return;
        writes = writeQueue.size();
        reads = readQueue.size();
    }

    bool writeRefused = false;
    struct HashBatch {
        Core& core;
        explicit HashBatch(Core& c) : core(c) {
            core.batchedHashes.reserve(HashBatchWrites); // a write starts at most one job
            core.batchingHashes = true;
        }
        ~HashBatch() {
            core.batchingHashes = false;
            core.PostBatchedHashes();
        }
        HashBatch(const HashBatch&) = delete;
        HashBatch& operator=(const HashBatch&) = delete;
    };
    std::optional<HashBatch> hashBatch;
    if (writes > 0)
        hashBatch.emplace(*this);
    for (std::size_t k = 0; k < writes; ++k) {
        if (k > 0 && k % HashBatchWrites == 0)
            PostBatchedHashes();
        BufferedIO io;
        {
            std::lock_guard guard(lock);
            if (disposed || writeQueue.empty())
                break;
            if (!writeLimiter->TryProcess(writeQueue.front().count / LimiterUnit)) {
                writeRefused = true;
                break;
            }
            io = std::move(writeQueue.front());
            writeQueue.pop_front();
            queuedWrites.fetch_sub(1);
        }
        PerformWrite(io);
    }
    hashBatch.reset();

    bool readRefused = false;
    for (std::size_t k = 0; k < reads; ++k) {
        BufferedIO io;
        {
            std::lock_guard guard(lock);
            if (disposed || readQueue.empty())
                break;
            // A hash asks the limiter part by part as it reads (a whole piece
            // might ask for more than a low limit ever grants at once).
            const auto& head = readQueue.front();
            if (head.kind != BufferedIO::Kind::Hash && !readLimiter->TryProcess(head.count / LimiterUnit)) {
                readRefused = true;
                break;
            }
            io = std::move(readQueue.front());
            readQueue.pop_front();
        }
        if (io.kind == BufferedIO::Kind::Hash) {
            if (PerformHash(io, !readLimiter->Unlimited()))
                continue;
            // Held up halfway: back to the head, to go on where it stopped.
            bool kept = false;
            {
                std::lock_guard guard(lock);
                if (!disposed) {
                    readQueue.push_front(std::move(io));
                    kept = true;
                }
            }
            if (!kept)
                CompleteUnperformed(io);
            readRefused = true;
            break;
        }
        PerformRead(io);
    }

    bool again = false;
    {
        std::lock_guard guard(lock);
        const bool more = (!writeRefused && !writeQueue.empty()) || (!readRefused && !readQueue.empty());
        if (!disposed && more && !drainQueued)
            again = drainQueued = true;
    }
    if (again)
        PostDrain();
}

bool DiskManager::Core::Tick() {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    if (disposedFlag.load())
        return false;
    const auto now = SpeedMonitor::Clock::now();
    readMonitor.Tick(now);
    writeMonitor.Tick(now);
    ProcessQueues();
    return true;
}

void DiskManager::Core::CheckPaths(const Target& target, std::int64_t offset, std::int64_t count) const {
    const auto& torrent = *target.Torrent;
    const auto& files = torrent.Files();
    const auto range = PieceWriter::FilesOf(files, offset, count, torrent.Size());
    for (std::size_t i = range.First; i < range.End; ++i)
        SaveFolderGuard::Check(target.SaveFolder, files[i]->FullPath());
}

void DiskManager::Core::PostBatchedHashes() {
    for (auto& job : batchedHashes) {
        try {
            PostHash(job, true);
        } catch (...) {
            // A digest whose drain never ran would hold its piece's hash for ever.
            Platform::LogCurrentFailure("Hash job: ");
            Guarded("Hash job: ", [&] { job(); });
        }
    }
    batchedHashes.clear();
}

void DiskManager::Core::PerformWrite(BufferedIO& io) {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    std::exception_ptr failure;
    try {
        const auto& torrent = io.target->Torrent;
        if (!torrent)
            throw Platform::InvalidOperationException("The torrent's metadata is not known");
        CheckPaths(*io.target, io.offset, io.count);
        writer->Write(torrent->Files(), io.offset, io.buffer.First(static_cast<std::size_t>(io.count)),
                      torrent->Size());
        writeMonitor.AddDelta(io.count);
        running.Written(torrent, io.offset, io.buffer, io.count);
    } catch (...) {
        failure = std::current_exception();
        if (const auto& torrent = io.target->Torrent; torrent && torrent->PieceLength() > 0)
            running.Forget(torrent.get(), io.offset / torrent->PieceLength(),
                           (io.offset + std::max(io.count, 1) - 1) / torrent->PieceLength());
    }
    io.buffer.Release();
    if (io.onWritten)
        Guarded("Disk write callback: ", [&] { io.onWritten(true); });
    if (failure) {
        Logger::GetLogger().Error("Write error: {0}", TextOf(failure));
        Report(*io.target, Reason::WriteFailure, failure);
    }
}

void DiskManager::Core::PerformRead(BufferedIO& io) {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    if (io.onRanges)
        return PerformRangeReads(io);
    std::exception_ptr failure;
    bool ok = false;
    try {
        const auto& torrent = io.target->Torrent;
        // A range outside the torrent is refused before it can index anything:
        // it is a bad request, not a failure of the torrent's data.
        const bool inRange =
            torrent && io.offset >= 0 && io.count >= 0 && io.offset <= torrent->Size() - io.count;
        if (inRange) {
            CheckPaths(*io.target, io.offset, io.count);
            ok = writer->Read(torrent->Files(), io.offset,
                              io.buffer.First(static_cast<std::size_t>(io.count)), torrent->Size());
        }
    } catch (...) {
        failure = std::current_exception();
        ok = false;
    }
    if (ok)
        readMonitor.AddDelta(io.count);
    DeliverRead(io, ok);
    if (failure) {
        Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
        Report(*io.target, Reason::ReadFailure, failure);
    }
}

// A seed serves many blocks per send: one request reads them all, and a run
// of ranges in the same files has its paths checked once.
void DiskManager::Core::PerformRangeReads(BufferedIO& io) {
    std::vector<bool> ok(io.ranges.size(), false);
    std::exception_ptr failure;
    const auto& torrent = io.target->Torrent;
    PieceWriter::FileRange checked{};
    bool anyChecked = false;
    for (std::size_t i = 0; i < io.ranges.size() && !failure && torrent; ++i) {
        const auto& range = io.ranges[i];
        const auto count = static_cast<std::int64_t>(range.Into.size());
        if (range.Offset < 0 || count <= 0 || range.Offset > torrent->Size() - count)
            continue; // a bad request, not a failure of the torrent's data
        try {
            const auto files = PieceWriter::FilesOf(torrent->Files(), range.Offset, count, torrent->Size());
            if (!anyChecked || files.First != checked.First || files.End != checked.End) {
                CheckPaths(*io.target, range.Offset, count);
                checked = files;
                anyChecked = true;
            }
            ok[i] = writer->Read(torrent->Files(), range.Offset, range.Into, torrent->Size());
        } catch (...) {
            failure = std::current_exception();
        }
        if (ok[i])
            readMonitor.AddDelta(static_cast<int>(count));
    }
    auto callback = std::move(io.onRanges);
    io.onRanges = nullptr;
    Guarded("Disk read callback: ", [&] { callback(std::move(ok)); });
    if (failure) {
        Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
        Report(*io.target, Reason::ReadFailure, failure);
    }
}

void DiskManager::Core::DeliverRead(BufferedIO& io, bool ok) {
    if (io.onRanges) {
        auto callback = std::move(io.onRanges);
        io.onRanges = nullptr;
        Guarded("Disk read callback: ", [&] { callback(std::vector<bool>(io.ranges.size(), false)); });
        return;
    }
    if (!io.onRead)
        return;
    if (io.completionLoop) {
        auto held = std::make_shared<PooledBuffer>(std::move(io.buffer));
        io.completionLoop->QueueTask(
            [callback = std::move(io.onRead), ok, held] { callback(ok, std::move(*held)); });
        return;
    }
    Guarded("Disk read callback: ", [&] { io.onRead(ok, std::move(io.buffer)); });
}

// One piece of a hash check per turn: its result goes to the engine loop at
// once and the next piece joins the back of the read queue, so other work
// interleaves with a long check.
bool DiskManager::Core::PerformHash(BufferedIO& io, bool throttled) {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    const auto job = io.hash;
    if (job->stopped.load() || job->next >= job->end)
        return true;
    // A check of the torrent without a read limit hashes its pieces side by
    // side on the hash threads; a limited one reads part by part here, asking
    // the limiter before each.
    if (!job->fromWrites && !throttled && !job->inPiece) {
        StartParallelCheck(job);
        return true;
    }
    if (job->fromWrites && !job->onLoop && !throttled && !job->inPiece) {
        StartPieceHash(job);
        return true;
    }
    if (!HashStep(job, throttled))
        return false;
    if (job->next < job->end && !job->stopped.load())
        Enqueue(std::move(io));
    return true;
}

// Hashes the rest of piece job.next. Throttled, it reads in parts of 16 KiB
// and asks the read limiter before each; a refusal keeps the hash so far.
// Unthrottled, the piece is read in parts of up to 1 MiB: a loop, however
// long the piece, never a chain of completions.
bool DiskManager::Core::HashStep(const std::shared_ptr<HashJob>& self, bool throttled) {
    HashJob& job = *self;
    const auto& torrent = job.target.Torrent;
    try {
        if (!job.inPiece) {
            const std::int64_t index = job.next;
            if (!torrent || index < 0 || index >= torrent->Pieces().Count() || torrent->PieceLength() <= 0) {
                FinishPiece(self, std::nullopt);
                return true;
            }
            const std::int64_t start = index * torrent->PieceLength();
            if (start >= torrent->Size()) {
                FinishPiece(self, std::nullopt);
                return true;
            }
            job.pieceEnd = std::min(start + torrent->PieceLength(), torrent->Size());
            CheckPaths(job.target, start, job.pieceEnd - start);
            if (!job.sha1) {
                job.sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
                if (!job.sha1)
                    throw Platform::InvalidOperationException("No SHA-1 implementation is registered");
            }
            job.sha1->Initialize();
            job.position = start;
            if (job.fromWrites) {
                std::int64_t next = start;
                if (auto partial = running.Take(torrent.get(), index, next);
                    partial && next <= job.pieceEnd) {
                    job.sha1 = std::move(partial);
                    job.position = next;
                }
            }
            job.inPiece = true;
        }

        const std::int64_t part = throttled ? PieceWriter::MaxCallLength
                                            : std::min<std::int64_t>(torrent->PieceLength(), MaxHashRead);
        if (hashBuffer.size() < static_cast<std::size_t>(part))
            hashBuffer.resize(static_cast<std::size_t>(part));
        while (job.position < job.pieceEnd) {
            const auto n = static_cast<std::size_t>(std::min(job.pieceEnd - job.position, part));
            if (throttled && !readLimiter->TryProcess(static_cast<int>(n) / LimiterUnit))
                return false;
            const auto bytes = std::span<std::uint8_t>(hashBuffer).first(n);
            if (!writer->Read(torrent->Files(), job.position, bytes, torrent->Size(), static_cast<int>(n))) {
                FinishPiece(self, std::nullopt); // the data is not all there: no hash
                return true;
            }
            readMonitor.AddDelta(static_cast<std::int64_t>(n));
            job.sha1->TransformBlock(bytes);
            job.position += static_cast<std::int64_t>(n);
        }
        PieceHash digest{};
        job.sha1->Hash(digest);
        FinishPiece(self, digest);
    } catch (...) {
        const auto failure = std::current_exception();
        Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
        Report(job.target, Reason::ReadFailure, failure);
        FinishPiece(self, std::nullopt);
    }
    return true;
}

void DiskManager::Core::FinishPiece(const std::shared_ptr<HashJob>& job, std::optional<PieceHash> hash) {
    if (!hash && job->inPiece && job->sha1) // a digest read already restarted it
        Guarded("Hash reset: ", [&] { job->sha1->Initialize(); });
    job->inPiece = false;
    const std::int64_t index = job->next++;
    DeliverHashes(job, index, hash, index + 1);
}

void DiskManager::Core::DeliverHashes(const std::shared_ptr<HashJob>& job, std::int64_t index,
                                      std::optional<PieceHash> hash, std::int64_t through) {
    // One work item for the pieces [index, through): the first with the hash
    // given, the others (a check cut short at disposal) with none.
    MainLoop::EngineLoop().QueueTask([job, index, hash, through] {
        for (std::int64_t i = index; i < through && !job->stopped.load(); ++i) {
            bool go = false;
            const auto result = i == index ? hash : std::nullopt;
            Guarded("Hash callback: ", [&] { go = job->callback(static_cast<int>(i), result); });
            if (!go)
                job->stopped.store(true);
        }
    });
}

// ---- The parallel check -------------------------------------------------------

namespace {

// Reads through the disk loop, for a writer that has no reader of its own:
// the disk loop then only copies, and the hashing still runs side by side.
class DiskLoopReader final : public PieceWriter {
public:
    DiskLoopReader(std::shared_ptr<PieceWriter> writer, const std::atomic<bool>& disposed)
        : writer_(std::move(writer)), disposed_(disposed) {}

    using PieceWriter::Read;

    bool Exists(const Common::TorrentFile&) override { return false; }
    void Close(const Common::TorrentFile&) override {}
    void Flush(const Common::TorrentFile&) override {}
    void Write(const Common::TorrentFile&, std::int64_t, std::span<const std::uint8_t>) override {
        throw Platform::InvalidOperationException("A reader does not write");
    }
    int Read(const Common::TorrentFile& file, std::int64_t offset, std::span<std::uint8_t> buffer) override {
        std::exception_ptr failure;
        const int n = MainLoop::DiskIOLoop().QueueWaitJob([&]() -> int {
            if (disposed_.load())
                return 0;
            try {
                return writer_->Read(file, offset, buffer);
            } catch (...) {
                failure = std::current_exception();
                return 0;
            }
        });
        if (failure)
            std::rethrow_exception(failure);
        return n;
    }

private:
    std::shared_ptr<PieceWriter> writer_;
    const std::atomic<bool>& disposed_;
};

// One check spread over the hash threads. Each thread takes the next piece
// not yet taken, reads and hashes it whole, and files the result; results go
// to the engine loop in piece order, as soon as the ones before them are in,
// in runs of whatever is ready. A refused result stops the taking.
struct CheckRun {
    std::shared_ptr<HashJob> job;
    std::atomic<std::int64_t> claim;

    std::mutex lock; // guards the rest
    std::map<std::int64_t, std::optional<DiskManager::PieceHash>> ready;
    std::int64_t delivered; // the next index the engine loop is given
    bool deliveryQueued = false;

    explicit CheckRun(std::shared_ptr<HashJob> j)
        : job(std::move(j)), claim(job->next), delivered(job->next) {}

    // Engine loop: hands over the run of results that follow the last one given.
    static void Deliver(const std::shared_ptr<CheckRun>& self) {
        std::vector<std::pair<std::int64_t, std::optional<DiskManager::PieceHash>>> run;
        {
            std::lock_guard guard(self->lock);
            while (!self->ready.empty() && self->ready.begin()->first == self->delivered) {
                run.emplace_back(self->ready.begin()->first, self->ready.begin()->second);
                self->ready.erase(self->ready.begin());
                ++self->delivered;
            }
        }
        // Not a structured binding: clang before 16 (the fuzz build's) cannot capture one.
        for (const auto& result : run) {
            if (self->job->stopped.load())
                break;
            bool go = false;
            Guarded("Hash callback: ",
                    [&] { go = self->job->callback(static_cast<int>(result.first), result.second); });
            if (!go)
                self->job->stopped.store(true);
        }
        bool again = false;
        {
            std::lock_guard guard(self->lock);
            if (self->job->stopped.load())
                self->ready.clear();
            again = !self->ready.empty() && self->ready.begin()->first == self->delivered;
            self->deliveryQueued = again;
        }
        // Queued anew rather than looped, so other engine work interleaves.
        if (again)
            MainLoop::EngineLoop().QueueTask([self] { Deliver(self); });
    }

    void Done(const std::shared_ptr<CheckRun>& self, std::int64_t index,
              std::optional<DiskManager::PieceHash> hash) {
        bool post = false;
        {
            std::lock_guard guard(lock);
            if (job->stopped.load())
                return;
            ready.emplace(index, hash);
            if (!deliveryQueued && ready.begin()->first == delivered)
                post = deliveryQueued = true;
        }
        if (post)
            MainLoop::EngineLoop().QueueTask([self] { Deliver(self); });
    }
};

} // namespace

std::unique_ptr<PieceWriter> DiskManager::Core::OpenReader() {
    if (auto reader = writer->OpenReader())
        return reader;
    return std::make_unique<DiskLoopReader>(writer, disposedFlag);
}

// What one hash thread holds for a check: a buffer of at most MaxHashRead
// bytes, its reader and its hasher, and the bytes read not yet counted.
struct DiskManager::Core::CheckWorker {
    std::vector<std::uint8_t> buffer;
    std::unique_ptr<PieceWriter> reader;
    std::unique_ptr<Platform::HashAlgorithm> sha1;
    std::int64_t unreported = 0;
};

void DiskManager::Core::PostHash(std::function<void()> job, bool first) {
    hashPool.EnsureThreads(hashThreads.load());
    if (first)
        hashPool.PostFirst(std::move(job));
    else
        hashPool.Post(std::move(job));
}

std::optional<DiskManager::PieceHash> DiskManager::Core::HashRange(const Target& target,
                                                                   std::int64_t position, std::int64_t end,
                                                                   CheckWorker& worker) {
    const auto& torrent = target.Torrent;
    if (disposedFlag.load())
        return std::nullopt;
    try {
        if (!worker.sha1) {
            worker.sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
            if (!worker.sha1)
                throw Platform::InvalidOperationException("No SHA-1 implementation is registered");
            worker.sha1->Initialize();
        }
        if (position < end && !worker.reader)
            worker.reader = OpenReader();
        const auto part = static_cast<std::size_t>(std::min<std::int64_t>(end - position, MaxHashRead));
        if (worker.buffer.size() < part)
            worker.buffer.resize(part);
        while (position < end) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - position, MaxHashRead));
            const auto bytes = std::span<std::uint8_t>(worker.buffer).first(n);
            if (!worker.reader->Read(torrent->Files(), position, bytes, torrent->Size(),
                                     static_cast<int>(n))) {
                worker.sha1.reset(); // halfway through a piece
                return std::nullopt; // the data is not all there: no hash
            }
            worker.sha1->TransformBlock(bytes);
            position += static_cast<std::int64_t>(n);
            worker.unreported += static_cast<std::int64_t>(n);
        }
        PieceHash digest{};
        worker.sha1->Hash(digest); // also starts it anew
        return digest;
    } catch (...) {
        const auto failure = std::current_exception();
        Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
        // Failures reach the torrent from the disk loop, as every other one does.
        Guarded("Disk error report: ", [&] {
            IOLoop().QueueTask([core = shared_from_this(), target, failure] {
                core->Report(target, Reason::ReadFailure, failure);
            });
        });
        worker.reader.reset(); // its descriptors may be what failed
        worker.sha1.reset();   // and the hasher may be halfway through a piece
        return std::nullopt;
    }
}

std::optional<DiskManager::PieceHash> DiskManager::Core::HashWhole(const HashJob& job, std::int64_t index,
                                                                   CheckWorker& worker) {
    const auto& torrent = job.target.Torrent;
    if (disposedFlag.load() || !torrent || index < 0 || index >= torrent->Pieces().Count() ||
        torrent->PieceLength() <= 0)
        return std::nullopt;
    const std::int64_t start = index * torrent->PieceLength();
    const std::int64_t end = std::min(start + torrent->PieceLength(), torrent->Size());
    if (start >= torrent->Size())
        return std::nullopt;
    try {
        CheckPaths(job.target, start, end - start);
    } catch (...) {
        const auto failure = std::current_exception();
        Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
        Guarded("Disk error report: ", [&] {
            IOLoop().QueueTask([core = shared_from_this(), target = job.target, failure] {
                core->Report(target, Reason::ReadFailure, failure);
            });
        });
        return std::nullopt;
    }
    if (worker.sha1)
        worker.sha1->Initialize();
    return HashRange(job.target, start, end, worker);
}

// One piece per turn of a worker, which then queues itself behind whatever
// came meanwhile: the pieces of a download being hashed never wait for a
// whole check.
void DiskManager::Core::CheckStep(const std::shared_ptr<Core>& core, const std::shared_ptr<CheckRun>& run,
                                  const std::shared_ptr<CheckWorker>& worker) {
    const std::int64_t index = run->job->stopped.load() ? run->job->end : run->claim.fetch_add(1);
    if (index >= run->job->end) {
        core->readMonitor.AddDelta(worker->unreported);
        return;
    }
    auto hash = core->HashWhole(*run->job, index, *worker);
    if (worker->unreported >= MaxHashRead * 8) {
        core->readMonitor.AddDelta(worker->unreported);
        worker->unreported = 0;
    }
    run->Done(run, index, hash);
    core->PostHash([core, run, worker] { CheckStep(core, run, worker); }, false);
}

void DiskManager::Core::StartParallelCheck(const std::shared_ptr<HashJob>& job) {
    const std::int64_t pieces = job->end - job->next;
    const int threads = hashThreads.load() > 0 ? hashThreads.load() : HashPool::DefaultThreads();
    const int workers = static_cast<int>(std::clamp<std::int64_t>(pieces, 1, threads));
    auto run = std::make_shared<CheckRun>(job);
    for (int k = 0; k < workers; ++k) {
        auto worker = std::make_shared<CheckWorker>();
        PostHash([core = shared_from_this(), run, worker] { CheckStep(core, run, worker); }, false);
    }
}

void DiskManager::Core::StartPieceHash(const std::shared_ptr<HashJob>& job) {
    const auto& torrent = job->target.Torrent;
    const std::int64_t index = job->next;
    job->next = job->end;
    if (!torrent || index < 0 || index >= torrent->Pieces().Count() || torrent->PieceLength() <= 0 ||
        index * torrent->PieceLength() >= torrent->Size()) {
        DeliverHashes(job, index, std::nullopt, index + 1);
        return;
    }
    const std::int64_t start = index * torrent->PieceLength();
    const std::int64_t end = std::min(start + torrent->PieceLength(), torrent->Size());
    try {
        CheckPaths(job->target, start, end - start);
    } catch (...) {
        const auto failure = std::current_exception();
        Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
        Report(job->target, Reason::ReadFailure, failure);
        DeliverHashes(job, index, std::nullopt, index + 1);
        return;
    }
    std::int64_t next = start;
    auto digest = running.TakeDigest(torrent.get(), index, next);
    auto finish = [core = shared_from_this(), job, index, start, end,
                   next](std::unique_ptr<Platform::HashAlgorithm> sha1) {
        CheckWorker worker;
        // A running hash that went wrong, or saw more than the piece, counts for nothing.
        const bool resume = sha1 && next <= end;
        worker.sha1 = resume ? std::move(sha1) : nullptr;
        const auto hash = core->HashRange(job->target, resume ? next : start, end, worker);
        core->readMonitor.AddDelta(worker.unreported);
        core->DeliverHashes(job, index, hash, index + 1);
    };
    if (digest)
        digest->Then([this](std::function<void()> work) { PostHash(std::move(work), true); },
                     std::move(finish));
    else
        PostHash([finish = std::move(finish)]() mutable { finish(nullptr); }, true);
}

void DiskManager::Core::CompleteUnperformed(BufferedIO& io) {
    switch (io.kind) {
    case BufferedIO::Kind::Write:
        io.buffer.Release();
        if (io.onWritten)
            Guarded("Disk write callback: ", [&] { io.onWritten(true); });
        break;
    case BufferedIO::Kind::Read:
        DeliverRead(io, false);
        break;
    case BufferedIO::Kind::Hash:
        if (!io.hash->stopped.load() && io.hash->next < io.hash->end) {
            const auto first = io.hash->next;
            io.hash->next = io.hash->end;
            DeliverHashes(io.hash, first, std::nullopt, io.hash->end);
        }
        break;
    }
}

// Takes the torrent's queued writes out of the queue, in order, and carries
// them out now, whatever the limiter says: what follows (a sync, closing the
// files) must find them on disk.
void DiskManager::Core::DrainWritesOf(const Common::Torrent* torrent) {
    std::deque<BufferedIO> mine;
    {
        std::lock_guard guard(lock);
        std::deque<BufferedIO> others;
        for (auto& io : writeQueue)
            (io.TorrentOf() == torrent ? mine : others).push_back(std::move(io));
        writeQueue.swap(others);
        queuedWrites.store(writeQueue.size());
    }
    for (auto& io : mine)
        PerformWrite(io);
}

void DiskManager::Core::Report(const Target& target, Reason reason,
                               const std::exception_ptr& failure) noexcept {
    if (onError)
        Guarded("Disk error report: ", [&] { onError(target, reason, failure); });
}

void DiskManager::Core::DisposeOnLoop() {
    HALVORN_ASSERT_LOOP(MainLoop::DiskIOLoop());
    std::deque<BufferedIO> writes;
    std::deque<BufferedIO> reads;
    {
        std::lock_guard guard(lock);
        if (disposed)
            return;
        disposed = true;
        disposedFlag.store(true);
        writes.swap(writeQueue);
        reads.swap(readQueue);
        queuedWrites.store(0);
    }
    // Downloaded blocks still waiting are written rather than dropped; reads
    // and hashes fail, as the torrents are going away.
    for (auto& io : writes)
        PerformWrite(io);
    for (auto& io : reads)
        CompleteUnperformed(io);
    Guarded("Disposing the piece writer: ", [&] { writer->Dispose(); });
}

// ---- DiskManager -------------------------------------------------------------

namespace {

DiskManager::ErrorHandler IgnoreErrors() {
    return [](const DiskManager::Target&, Reason, std::exception_ptr) {};
}

std::shared_ptr<PieceWriter> Checked(std::shared_ptr<PieceWriter> writer) {
    if (!writer)
        throw Platform::ArgumentNullException("writer");
    return writer;
}

} // namespace

DiskManager::DiskManager(std::weak_ptr<ClientEngine> engine, std::shared_ptr<PieceWriter> writer)
    : DiskManager(std::move(engine), std::move(writer), IgnoreErrors()) {}

DiskManager::DiskManager(std::weak_ptr<ClientEngine> engine, std::shared_ptr<PieceWriter> writer,
                         ErrorHandler onError)
    : engine_(std::move(engine)), readLimiter_(std::make_shared<RateLimiter>()),
      writeLimiter_(std::make_shared<RateLimiter>()) {
    core_ =
        std::make_shared<Core>(Checked(std::move(writer)), readLimiter_, writeLimiter_, std::move(onError));
    IOLoop().QueueTimeout(std::chrono::seconds(1), [weak = std::weak_ptr<Core>(core_)] {
        const auto core = weak.lock();
        return core && core->Tick();
    });
}

DiskManager::~DiskManager() {
    // Not waited for: the last owner may be a loop that must not block on the disk.
    if (!core_->disposeCalled.exchange(true))
        Guarded("Disposing the disk manager: ",
                [&] { IOLoop().QueueTask([core = core_] { core->DisposeOnLoop(); }); });
}

MainLoop& DiskManager::IOLoop() {
    return MainLoop::DiskIOLoop();
}

void DiskManager::QueueWrite(const Target& target, std::int64_t offset, PooledBuffer buffer, int count,
                             WriteCallback callback) {
    if (count < 0 || static_cast<std::size_t>(count) > buffer.Size())
        throw Platform::ArgumentOutOfRangeException("count");
    BufferedIO io;
    io.kind = BufferedIO::Kind::Write;
    io.target.emplace(target);
    io.offset = offset;
    io.count = count;
    io.buffer = std::move(buffer);
    io.onWritten = std::move(callback);
    core_->Submit(std::move(io));
}

void DiskManager::QueueRead(const Target& target, std::int64_t offset, PooledBuffer buffer, int count,
                            ReadCallback callback, MainLoop* completionLoop) {
    if (count < 0 || static_cast<std::size_t>(count) > buffer.Size())
        throw Platform::ArgumentOutOfRangeException("count");
    BufferedIO io;
    io.kind = BufferedIO::Kind::Read;
    io.target.emplace(target);
    io.offset = offset;
    io.count = count;
    io.buffer = std::move(buffer);
    io.onRead = std::move(callback);
    io.completionLoop = completionLoop;
    core_->Submit(std::move(io));
}

void DiskManager::QueueReads(const Target& target, std::vector<ReadRange> ranges,
                             ReadRangesCallback callback) {
    if (!callback)
        throw Platform::ArgumentNullException("callback");
    std::int64_t total = 0;
    for (const auto& range : ranges)
        total += static_cast<std::int64_t>(range.Into.size());
    if (total > std::numeric_limits<int>::max())
        throw Platform::ArgumentOutOfRangeException("ranges");
    BufferedIO io;
    io.kind = BufferedIO::Kind::Read;
    io.target.emplace(target);
    io.count = static_cast<int>(total);
    io.ranges = std::move(ranges);
    io.onRanges = std::move(callback);
    core_->Submit(std::move(io));
}

void DiskManager::BeginGetHash(const Target& target, int pieceIndex, HashCallback callback) {
    BufferedIO io;
    io.kind = BufferedIO::Kind::Hash;
    io.hash = std::make_shared<HashJob>(target, pieceIndex, std::int64_t{pieceIndex} + 1,
                                        [callback = std::move(callback)](int, std::optional<PieceHash> hash) {
                                            if (callback)
                                                callback(hash);
                                            return true;
                                        });
    io.hash->fromWrites = true;
    io.hash->onLoop = IOLoop().IsInLoop();
    core_->Submit(std::move(io));
}

void DiskManager::BeginGetHashes(const Target& target, int firstPiece, int count,
                                 PieceHashCallback callback) {
    if (!callback)
        throw Platform::ArgumentNullException("callback");
    if (count <= 0)
        return;
    BufferedIO io;
    io.kind = BufferedIO::Kind::Hash;
    io.hash =
        std::make_shared<HashJob>(target, firstPiece, std::int64_t{firstPiece} + count, std::move(callback));
    core_->Enqueue(std::move(io));
}

bool DiskManager::CheckAnyFilesExist(const Target& target) {
    return IOLoop().QueueWaitJob([&core = *core_, &target] {
        if (!target.Torrent)
            return false;
        try {
            for (const auto& file : target.Torrent->Files()) {
                SaveFolderGuard::Check(target.SaveFolder, file->FullPath());
                if (core.writer->Exists(*file))
                    return true;
            }
        } catch (...) {
            const auto failure = std::current_exception();
            Logger::GetLogger().Error("Read error: {0}", TextOf(failure));
            core.Report(target, Reason::ReadFailure, failure);
        }
        return false;
    });
}

void DiskManager::QueueFlush(const Target& target, int pieceIndex) {
    IOLoop().QueueTask([core = core_, target, pieceIndex] {
        if (core->disposedFlag.load() || !target.Torrent)
            return;
        try {
            for (const auto& file : target.Torrent->Files())
                if (file->StartPieceIndex() <= pieceIndex && pieceIndex <= file->EndPieceIndex())
                    core->writer->Flush(*file);
        } catch (...) {
            const auto failure = std::current_exception();
            Logger::GetLogger().Error("Flush error: {0}", TextOf(failure));
            core->Report(target, Reason::WriteFailure, failure);
        }
    });
}

void DiskManager::CompleteFiles(const Target& target) {
    IOLoop().QueueTask([core = core_, target] {
        if (core->disposedFlag.load() || !target.Torrent)
            return;
        try {
            for (const auto& file : target.Torrent->Files()) {
                if (file->Priority() == Common::Priority::DoNotDownload)
                    continue;
                SaveFolderGuard::Check(target.SaveFolder, file->FullPath());
                // A missing file with data is not made here: it was lost, and
                // an empty one in its place would hide that.
                if (file->Length() == 0 || core->writer->Exists(*file))
                    core->writer->Write(*file, 0, std::span<const std::uint8_t>());
            }
        } catch (...) {
            const auto failure = std::current_exception();
            Logger::GetLogger().Error("Write error: {0}", TextOf(failure));
            core->Report(target, Reason::WriteFailure, failure);
        }
    });
}

void DiskManager::ReleaseFiles(const Target& target) {
    IOLoop().QueueTask([core = core_, target] {
        if (core->disposedFlag.load() || !target.Torrent)
            return;
        for (const auto& file : target.Torrent->Files()) {
            try {
                core->writer->Close(*file);
            } catch (...) {
                Logger::GetLogger().Error("Release file streams error: {0}",
                                          TextOf(std::current_exception()));
            }
        }
    });
}

Platform::Task<> DiskManager::CloseFileStreams(const Target& target) {
    Platform::TaskCompletionSource<> done;
    auto work = [core = core_, target, done] {
        struct Signal {
            const Platform::TaskCompletionSource<>& source;
            ~Signal() { source.TrySetResult(); }
        } signal{done};
        if (core->disposedFlag.load() || !target.Torrent)
            return;
        core->DrainWritesOf(target.Torrent.get());
        core->running.Forget(target.Torrent.get(), 0, std::numeric_limits<std::int64_t>::max());
        std::exception_ptr failure;
        // Every file is synced and closed even when one of them fails.
        for (const auto& file : target.Torrent->Files()) {
            try {
                core->writer->Sync(*file);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
            try {
                core->writer->Close(*file);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure) {
            Logger::GetLogger().Error("Close file streams error: {0}", TextOf(failure));
            core->Report(target, Reason::WriteFailure, failure);
        }
    };
    try {
        IOLoop().QueueTask(std::move(work));
    } catch (...) {
        done.TrySetResult();
    }
    return done.GetTask();
}

bool DiskManager::SyncFiles(const Target& target) {
    return IOLoop().QueueWaitJob([&core = *core_, &target] {
        if (core.disposedFlag.load())
            return false;
        if (!target.Torrent)
            return true;
        core.DrainWritesOf(target.Torrent.get());
        std::exception_ptr failure;
        for (const auto& file : target.Torrent->Files()) {
            try {
                core.writer->Sync(*file);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (!failure)
            return true;
        Logger::GetLogger().Error("Sync error: {0}", TextOf(failure));
        core.Report(target, Reason::WriteFailure, failure);
        return false;
    });
}

void DiskManager::Dispose() {
    if (core_->disposeCalled.exchange(true))
        return;
    IOLoop().QueueWaitTask([core = core_] { core->DisposeOnLoop(); });
}

bool DiskManager::Disposed() const {
    return core_->disposeCalled.load();
}

std::size_t DiskManager::QueuedWrites() const {
    return core_->queuedWrites.load();
}

void DiskManager::SetHashThreads(int threads) {
    core_->hashThreads.store(std::clamp(threads, 0, 64));
}

int DiskManager::ReadRate() const {
    return core_->readMonitor.Rate();
}

int DiskManager::WriteRate() const {
    return core_->writeMonitor.Rate();
}

} // namespace Kelvane::Client
