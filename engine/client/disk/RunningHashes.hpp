// The SHA-1 of pieces as their blocks are written, so that a downloaded
// piece's hash needs no read-back. A block that arrives ahead of the hash
// keeps its buffer until the blocks before it are in (peers answer requests
// out of order). Bounded: at most MaxPieces pieces (the least recently
// written gives way) and MaxHeldBytes of held blocks (past it a piece is
// given up, and read back when its hash is asked for).
//
// Threads: the disk loop's; not locked.
#pragma once

#include "engine/client/runtime/PooledBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
    static constexpr std::size_t MaxPieces = 64;
    static constexpr std::size_t MaxHeldBytes = 8u << 20;

    RunningHashes();
    ~RunningHashes();
    RunningHashes(const RunningHashes&) = delete;
    RunningHashes& operator=(const RunningHashes&) = delete;

    // The first count bytes of buffer were written at the torrent offset. A
    // block ahead of its piece's hash is kept (the buffer is moved from); a
    // block that spans two pieces, or one whose bytes were hashed already,
    // ends the running hash of its pieces. Never throws: a failure only
    // forgets the piece.
    void Written(const std::shared_ptr<const Common::Torrent>& torrent, std::int64_t offset,
                 PooledBuffer& buffer, int count) noexcept;
    // Forgets the torrent's pieces first to last.
    void Forget(const Common::Torrent* torrent, std::int64_t first, std::int64_t last) noexcept;
    // Takes the piece's running hash and sets next to the torrent offset up to
    // which it has hashed; null (next unchanged) when the piece has none.
    std::unique_ptr<Platform::HashAlgorithm> Take(const Common::Torrent* torrent, std::int64_t piece,
                                                  std::int64_t& next) noexcept;

    // Pieces followed, and bytes of blocks held ahead of their hash.
    std::size_t Count() const { return running_.size(); }
    std::size_t HeldBytes() const { return heldBytes_; }

private:
    struct Entry {
        std::shared_ptr<const Common::Torrent> torrent;
        std::int64_t piece = 0;
        std::int64_t next = 0; // torrent offset up to which the piece is hashed
        std::uint64_t lastUse = 0;
        std::unique_ptr<Platform::HashAlgorithm> sha1;
        // Blocks written past `next`, by offset: their buffer and length.
        std::map<std::int64_t, std::pair<PooledBuffer, int>> ahead;
        std::size_t aheadBytes = 0;
    };

    void Erase(std::vector<Entry>::iterator entry) noexcept;

    std::vector<Entry> running_;
    std::size_t heldBytes_ = 0;
    std::uint64_t writeCount_ = 0;
};

} // namespace Kelvane::Client
