// The SHA-1 of pieces as their blocks are written, so that a downloaded
// piece's hash needs no read-back. A block that arrives ahead of the hash
// keeps its buffer until the blocks before it are in (peers answer requests
// out of order). Bounded: at most MaxPieces pieces (the least recently
// written gives way) and MaxHeldBytes of held blocks (past it a piece is
// given up, and read back when its hash is asked for).
//
// A piece whose every byte has been handed to its digest moves to a store of
// its own until its hash is asked for: it holds no block any more (only the
// digest), so it neither counts against the pieces being written nor is
// pushed out by them while the engine loop gets round to asking.
// MaxFinished bounds that store (the oldest gives way, and is read back).
//
// Given a way to post work (the disk manager's hash threads), the hashing
// itself runs there: each piece's blocks are fed to its Digest in order, one
// thread at a time, while the disk loop goes on writing. Blocks waiting to be
// fed count against a second MaxHeldBytes; past it the piece is given up.
//
// Threads: the disk loop's; not locked. A Digest is locked on its own.
#pragma once

#include "engine/client/runtime/PooledBuffer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Kelvane::Common {
class Torrent;
}

namespace Kelvane::Platform {
class HashAlgorithm;
}

namespace Kelvane::Client {

class RunningHashes {
public:
    static constexpr std::size_t MaxPieces = 256;
    static constexpr std::size_t MaxHeldBytes = 8u << 20;
    static constexpr std::size_t MaxFinished = 1024;
    // Blocks handed to a piece's digest wait until this many bytes are
    // pending (or the piece is complete, or its hash is asked) before a hash
    // thread is woken for them: a wake per block cost the disk loop more than
    // the write of the block.
    static constexpr std::size_t FeedRun = 64u << 10;

    using Post = std::function<void(std::function<void()>)>;
    using Finish = std::function<void(std::unique_ptr<Platform::HashAlgorithm> sha1)>;

    // The running SHA-1 of one piece, fed on the posted work in the order
    // its blocks were handed over.
    class Digest {
    public:
        // Once every block handed over has been fed: finish(the hash so
        // far), posted, or run on the thread that fed the last block.
        void Then(const Post& post, Finish finish);
        // Feeds what is left here, once the block being fed elsewhere (if
        // any) is done, and hands the hash over: the disk loop's own use,
        // which must not wait for a drain queued behind threads that may
        // themselves wait for the disk loop.
        std::unique_ptr<Platform::HashAlgorithm> TakeNow();

        Digest() = default;
        ~Digest();
        Digest(const Digest&) = delete;
        Digest& operator=(const Digest&) = delete;

    private:
        friend class RunningHashes;
        // Queues the block; the posted work starts once FeedRun bytes wait,
        // or at once when flush.
        void Feed(const Post& post, PooledBuffer buffer, int count, bool flush);
        static void Drain(const std::shared_ptr<Digest>& self);

        std::mutex lock_;
        std::condition_variable idle_;
        std::deque<std::pair<PooledBuffer, int>> pending_;
        std::size_t pendingBytes_ = 0;
        bool busy_ = false;    // a drain is posted or running
        bool feeding_ = false; // a drain is feeding a block right now
        Finish then_;
        std::unique_ptr<Platform::HashAlgorithm> sha1_;
        std::shared_ptr<std::atomic<std::size_t>> queued_;
        std::weak_ptr<Digest> self_;
    };

    explicit RunningHashes(Post post = {});
    ~RunningHashes();
    RunningHashes(const RunningHashes&) = delete;
    RunningHashes& operator=(const RunningHashes&) = delete;

    // The first count bytes of buffer were written at the torrent offset. A
    // block ahead of its piece's hash, or one handed to the posted work, is
    // kept (the buffer is moved from); a block that spans two pieces, or one
    // whose bytes were hashed already, ends the running hash of its pieces.
    // Never throws: a failure only forgets the piece.
    void Written(const std::shared_ptr<const Common::Torrent>& torrent, std::int64_t offset,
                 PooledBuffer& buffer, int count) noexcept;
    // Forgets the torrent's pieces first to last.
    void Forget(const Common::Torrent* torrent, std::int64_t first, std::int64_t last) noexcept;
    // Takes the piece's running hash and sets next to the torrent offset up to
    // which it has hashed; null (next unchanged) when the piece has none.
    // Waits for the blocks being fed (see Digest::TakeNow).
    std::unique_ptr<Platform::HashAlgorithm> Take(const Common::Torrent* torrent, std::int64_t piece,
                                                  std::int64_t& next) noexcept;
    // The same without waiting: the piece's digest, to finish with Then.
    std::shared_ptr<Digest> TakeDigest(const Common::Torrent* torrent, std::int64_t piece,
                                       std::int64_t& next) noexcept;

    // Pieces followed (being written or finished), bytes of blocks held
    // ahead of their hash, and bytes handed over and not yet fed.
    std::size_t Count() const { return running_.size() + finished_.size(); }
    std::size_t HeldBytes() const { return heldBytes_; }
    std::size_t QueuedBytes() const { return queued_->load(); }

private:
    struct Entry {
        std::shared_ptr<const Common::Torrent> torrent;
        std::int64_t piece = 0;
        std::int64_t next = 0; // torrent offset up to which the piece is hashed
        std::uint64_t lastUse = 0;
        std::shared_ptr<Digest> digest;
        // Blocks written past `next`, by offset: their buffer and length.
        std::map<std::int64_t, std::pair<PooledBuffer, int>> ahead;
        std::size_t aheadBytes = 0;
    };

    // A piece fed to its last byte, waiting for its hash to be asked.
    struct Done {
        std::shared_ptr<const Common::Torrent> torrent;
        std::shared_ptr<Digest> digest;
        std::int64_t next = 0;
        std::uint64_t order = 0;
    };
    using Key = std::pair<const Common::Torrent*, std::int64_t>;

    void Erase(std::vector<Entry>::iterator entry) noexcept;
    void Park(std::vector<Entry>::iterator entry);
    void Feed(Entry& entry, PooledBuffer buffer, int count, bool flush);
    std::vector<Entry>::iterator Find(const Common::Torrent* torrent, std::int64_t piece);

    Post post_;
    std::vector<Entry> running_;
    std::map<Key, Done> finished_;
    std::size_t heldBytes_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::uint64_t writeCount_ = 0;
};

} // namespace Kelvane::Client
