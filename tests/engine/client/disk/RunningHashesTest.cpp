// The running hash of written blocks: whatever order a piece's blocks arrive
// in, the hash it hands over is the piece's, and it gives a piece up (rather
// than hash wrong bytes or hold unbounded memory) whenever it cannot follow.
#include "engine/client/disk/RunningHashes.hpp"

#include "engine/client/runtime/BufferManager.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "tests/engine/client/support/DiskTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Kelvane::Client::BufferManager;
using Kelvane::Client::PooledBuffer;
using Kelvane::Client::RunningHashes;
using Kelvane::Common::Torrent;
using Kelvane::Testing::Pattern;
using Digest = std::array<std::uint8_t, 20>;

constexpr int Block = 16384;
constexpr int PieceLength = 4 * Block;

std::shared_ptr<const Torrent> MakeTorrent(std::int64_t size, int pieceLength = PieceLength) {
    return Kelvane::Testing::MakeTorrent({{"f.bin", size}}, pieceLength, "/nonexistent", false);
}

// The pattern's bytes at the offset, in a pooled buffer.
PooledBuffer BlockAt(std::int64_t offset, int count) {
    auto buffer = BufferManager::Shared()->GetBuffer(static_cast<std::size_t>(count));
    const auto bytes = Pattern(offset, static_cast<std::size_t>(count));
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    return buffer;
}

void Write(RunningHashes& hashes, const std::shared_ptr<const Torrent>& torrent, std::int64_t offset,
           int count = Block) {
    auto buffer = BlockAt(offset, count);
    hashes.Written(torrent, offset, buffer, count);
}

Digest Sha1Of(std::int64_t offset, std::size_t count) {
    Digest digest{};
    Kelvane::Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(Pattern(offset, count), digest);
    return digest;
}

// The piece's hash as handed over, finished; nullopt when it has none, or
// when it has not seen the whole piece.
std::optional<Digest> Finished(RunningHashes& hashes, const Torrent& torrent, std::int64_t piece) {
    std::int64_t next = -1;
    auto sha1 = hashes.Take(&torrent, piece, next);
    if (!sha1 || next != (piece + 1) * torrent.PieceLength())
        return std::nullopt;
    Digest digest{};
    sha1->Hash(digest);
    return digest;
}

TEST(RunningHashesTest, APieceInAnyOrderHashesToItsBytes) {
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        RunningHashes hashes;
        const auto torrent = MakeTorrent(3 * PieceLength);
        for (std::size_t i = 0; i < order.size(); ++i) {
            Write(hashes, torrent, PieceLength + order[i] * Block);
            // Blocks ahead of the hash are held until the gap before them closes.
            EXPECT_EQ(hashes.HeldBytes() % Block, 0u);
        }
        EXPECT_EQ(hashes.HeldBytes(), 0u) << "order " << order[0] << order[1] << order[2] << order[3];
        EXPECT_EQ(Finished(hashes, *torrent, 1), Sha1Of(PieceLength, PieceLength))
            << "order " << order[0] << order[1] << order[2] << order[3];
        EXPECT_EQ(hashes.Count(), 0u);
    }
}

TEST(RunningHashesTest, TheShortLastPieceAndAPartlyWrittenOne) {
    RunningHashes hashes;
    const auto torrent = MakeTorrent(2 * PieceLength + 5000);
    Write(hashes, torrent, 2 * PieceLength, 5000);
    Write(hashes, torrent, 0);
    Write(hashes, torrent, Block);

    std::int64_t next = 0;
    auto last = hashes.Take(torrent.get(), 2, next);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(next, 2 * PieceLength + 5000);
    Digest digest{};
    last->Hash(digest);
    EXPECT_EQ(digest, Sha1Of(2 * PieceLength, 5000));

    // Half a piece: the hash so far and where the rest starts.
    auto half = hashes.Take(torrent.get(), 0, next);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(next, 2 * Block);
    const auto rest = Pattern(2 * Block, 2 * Block);
    half->TransformBlock(rest);
    half->Hash(digest);
    EXPECT_EQ(digest, Sha1Of(0, PieceLength));
    EXPECT_EQ(hashes.Take(torrent.get(), 0, next), nullptr);
}

// Whatever the running hash cannot vouch for, it drops: the piece is then read
// back when hashed.
TEST(RunningHashesTest, WhatItCannotFollowIsGivenUp) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, int>> writes; // offset, count
        std::vector<std::int64_t> followed;               // pieces still followed at the end
    };
    const Case cases[] = {
        {"bytes hashed already, written again", {{0, Block}, {Block, Block}, {0, Block}}, {}},
        {"a held block written again", {{2 * Block, Block}, {2 * Block, Block}}, {}},
        {"a block across two pieces", {{0, Block}, {PieceLength + 0, Block}, {PieceLength - 100, 200}}, {}},
        {"other pieces are not disturbed", {{0, Block}, {PieceLength, Block}, {0, Block}}, {1}},
        {"nothing, or outside the buffer", {{0, 0}, {-Block, Block}}, {}},
    };
    for (const auto& c : cases) {
        RunningHashes hashes;
        const auto torrent = MakeTorrent(3 * PieceLength);
        for (const auto& [offset, count] : c.writes) {
            auto buffer = BlockAt(std::max<std::int64_t>(offset, 0), std::max(count, 1));
            hashes.Written(torrent, offset, buffer, count);
        }
        std::vector<std::int64_t> followed;
        for (std::int64_t piece = 0; piece < 3; ++piece) {
            std::int64_t next = 0;
            if (hashes.Take(torrent.get(), piece, next))
                followed.push_back(piece);
        }
        EXPECT_EQ(followed, c.followed) << c.name;
        EXPECT_EQ(hashes.HeldBytes(), 0u) << c.name;
    }
}

TEST(RunningHashesTest, MemoryStaysBounded) {
    // Pieces: past MaxPieces the least recently written gives way.
    {
        RunningHashes hashes;
        const int pieces = static_cast<int>(RunningHashes::MaxPieces) + 1;
        const auto torrent = MakeTorrent(static_cast<std::int64_t>(pieces) * PieceLength);
        for (int piece = 0; piece < pieces; ++piece)
            Write(hashes, torrent, static_cast<std::int64_t>(piece) * PieceLength);
        EXPECT_EQ(hashes.Count(), RunningHashes::MaxPieces);
        std::int64_t next = 0;
        EXPECT_EQ(hashes.Take(torrent.get(), 0, next), nullptr);
        EXPECT_NE(hashes.Take(torrent.get(), pieces - 1, next), nullptr);
    }
    // Held blocks: the piece whose block would pass MaxHeldBytes is given up,
    // and every buffer it held goes back.
    {
        RunningHashes hashes;
        constexpr int Big = 1 << 20;
        const auto torrent = MakeTorrent(16 * static_cast<std::int64_t>(Big), 16 * Big);
        const int held = static_cast<int>(RunningHashes::MaxHeldBytes / Big);
        for (int i = 1; i <= held; ++i)
            Write(hashes, torrent, static_cast<std::int64_t>(i) * Big, Big);
        EXPECT_EQ(hashes.HeldBytes(), RunningHashes::MaxHeldBytes);
        Write(hashes, torrent, static_cast<std::int64_t>(held + 1) * Big, Big);
        EXPECT_EQ(hashes.HeldBytes(), 0u);
        EXPECT_EQ(hashes.Count(), 0u);
    }
}

// A finished piece waits for its hash apart from the pieces being written:
// however many are written after it, its hash needs no read-back; bytes of it
// written again, a Forget, or more finished pieces than MaxFinished drop it.
TEST(RunningHashesTest, FinishedPiecesWaitForTheirHash) {
    RunningHashes hashes;
    const int pieces = static_cast<int>(RunningHashes::MaxPieces) + 8;
    const auto torrent = MakeTorrent(static_cast<std::int64_t>(pieces) * PieceLength);
    for (int piece = 0; piece < pieces; ++piece)
        for (int block = 0; block < 4; ++block)
            Write(hashes, torrent, static_cast<std::int64_t>(piece) * PieceLength + block * Block);
    EXPECT_EQ(hashes.Count(), static_cast<std::size_t>(pieces));
    EXPECT_EQ(Finished(hashes, *torrent, 0), Sha1Of(0, PieceLength));
    EXPECT_EQ(Finished(hashes, *torrent, pieces - 1),
              Sha1Of(static_cast<std::int64_t>(pieces - 1) * PieceLength, PieceLength));

    Write(hashes, torrent, PieceLength + Block); // piece 1 written again
    std::int64_t next = 0;
    EXPECT_EQ(hashes.Take(torrent.get(), 1, next), nullptr);
    hashes.Forget(torrent.get(), 2, 3);
    EXPECT_EQ(hashes.Take(torrent.get(), 2, next), nullptr);
    EXPECT_EQ(hashes.Take(torrent.get(), 3, next), nullptr);
    EXPECT_EQ(Finished(hashes, *torrent, 4), Sha1Of(4 * PieceLength, PieceLength));

    // Past MaxFinished the piece finished first gives way.
    RunningHashes bounded;
    const int many = static_cast<int>(RunningHashes::MaxFinished) + 1;
    const auto small = MakeTorrent(static_cast<std::int64_t>(many) * Block, Block);
    for (int piece = 0; piece < many; ++piece)
        Write(bounded, small, static_cast<std::int64_t>(piece) * Block);
    EXPECT_EQ(bounded.Count(), RunningHashes::MaxFinished);
    EXPECT_EQ(bounded.Take(small.get(), 0, next), nullptr);
    EXPECT_NE(bounded.Take(small.get(), 1, next), nullptr);
    EXPECT_NE(bounded.Take(small.get(), many - 1, next), nullptr);
}

// Hashed on posted work (the disk manager's hash threads), here run by hand
// at chosen moments: the hash is the piece's whenever the work runs, whether
// the hash is finished after the work (Then), before it (Then, then the
// work), or on the spot while the work has not run (TakeNow); and blocks
// waiting for the work are bounded like held ones.
TEST(RunningHashesTest, HashedOnPostedWorkAtWhateverMoment) {
    std::vector<std::function<void()>> work;
    const auto runAll = [&] {
        while (!work.empty()) {
            auto next = std::move(work.front());
            work.erase(work.begin());
            next();
        }
    };
    RunningHashes hashes([&](std::function<void()> job) { work.push_back(std::move(job)); });
    const auto torrent = MakeTorrent(3 * PieceLength);
    const auto finished = [](std::optional<Digest>& out) {
        return [&out](std::unique_ptr<Kelvane::Platform::HashAlgorithm> sha1) {
            Digest digest{};
            if (sha1) {
                sha1->Hash(digest);
                out = digest;
            }
        };
    };
    for (const int order : {1, 0}) { // the work before the finish, then after it
        SCOPED_TRACE(order);
        for (int block = 3; block >= 0; --block) // held ahead, then fed in order
            Write(hashes, torrent, block * Block);
        EXPECT_EQ(hashes.HeldBytes(), 0u);
        EXPECT_EQ(hashes.QueuedBytes(), static_cast<std::size_t>(PieceLength));
        if (order == 1)
            runAll();
        std::int64_t next = 0;
        const auto digest = hashes.TakeDigest(torrent.get(), 0, next);
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(next, PieceLength);
        std::optional<Digest> result;
        digest->Then([&](std::function<void()> job) { work.push_back(std::move(job)); }, finished(result));
        runAll();
        EXPECT_EQ(result, Sha1Of(0, PieceLength));
        EXPECT_EQ(hashes.QueuedBytes(), 0u);
    }
    // On the spot: the blocks the work has not fed yet are fed by the taker.
    for (int block = 0; block < 4; ++block)
        Write(hashes, torrent, PieceLength + block * Block);
    ASSERT_FALSE(work.empty());
    EXPECT_EQ(Finished(hashes, *torrent, 1), Sha1Of(PieceLength, PieceLength));
    EXPECT_EQ(hashes.QueuedBytes(), 0u);
    runAll(); // finds nothing left to feed
    // Work that never runs: past MaxHeldBytes waiting, the piece is given up.
    {
        RunningHashes stalled([](std::function<void()>) {});
        constexpr int Big = 1 << 20;
        const auto large = MakeTorrent(16 * static_cast<std::int64_t>(Big), 16 * Big);
        const int fits = static_cast<int>(RunningHashes::MaxHeldBytes / Big);
        for (int i = 0; i <= fits; ++i)
            Write(stalled, large, static_cast<std::int64_t>(i) * Big, Big);
        EXPECT_LE(stalled.QueuedBytes(), RunningHashes::MaxHeldBytes);
        EXPECT_EQ(stalled.Count(), 0u);
    }
}

TEST(RunningHashesTest, ForgetDropsOnlyTheRangeOfThatTorrent) {
    RunningHashes hashes;
    const auto one = MakeTorrent(4 * PieceLength);
    const auto other = MakeTorrent(4 * PieceLength);
    for (int piece = 0; piece < 4; ++piece) {
        Write(hashes, one, static_cast<std::int64_t>(piece) * PieceLength + Block); // held
        Write(hashes, other, static_cast<std::int64_t>(piece) * PieceLength);
    }
    hashes.Forget(one.get(), 1, 2);
    EXPECT_EQ(hashes.Count(), 6u);
    EXPECT_EQ(hashes.HeldBytes(), 2u * Block);
    std::int64_t next = 0;
    EXPECT_EQ(hashes.Take(one.get(), 1, next), nullptr);
    EXPECT_NE(hashes.Take(one.get(), 3, next), nullptr);
    EXPECT_NE(hashes.Take(other.get(), 1, next), nullptr);
}

} // namespace
