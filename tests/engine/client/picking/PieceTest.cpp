/*
 * Checks how a piece is cut into blocks and how those blocks report back to it. Pieces come from
 * Piece::Create with an index, a piece length and the torrent's size, and their blocks are then
 * read and changed through Blocks(). Setting a flag on a block moves the matching counter of its
 * piece, so the flag tests change blocks and read totals from the piece.
 */
#include "engine/client/picking/Piece.hpp"

#include "platform/Exceptions.hpp"
#include "tests/engine/client/support/PickerTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Kelvane::Client {
namespace {

using Testing::MakePeer;

// The size of blockLengths is the expected block count, and its entries are the expected lengths
// in block order.
struct Geometry {
    int pieceLength;
    std::int64_t torrentSize;
    int index;
    std::vector<int> blockLengths;
};

TEST(PieceTest, BlocksFollowThePieceAndTheTorrentsEnd) {
    // 5LL makes the whole product 64-bit; in a 32-bit int it would overflow. 5 GiB / 262144 is
    // 20480, so piece 20480 starts exactly at 5 GiB and holds just the 100 bytes left, while 20479
    // is a full piece of 16 blocks.
    constexpr std::int64_t FiveGiB = 5LL * 1024 * 1024 * 1024;
    const Geometry cases[] = {
        {20000, 100000, 0, {16384, 3616}},      // a piece length that is no multiple of a block
        {20000, 100000, 4, {16384, 3616}},      // the last piece, full length
        {32768, 32768 * 3 + 16384, 3, {16384}}, // a last piece of exactly one block
        {32768, 32768 * 3 + 1, 3, {1}},         // a last piece of one byte
        {49152, 78304, 1, {16384, 12768}},      // a short last piece of several blocks
        {262144, FiveGiB + 100, 20480, {100}},  // past 4 GiB: 64-bit offsets
        {262144, FiveGiB + 100, 20479, std::vector<int>(16, 16384)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pieceLength << "/" << c.torrentSize << "#" << c.index);
        auto piece = Piece::Create(c.index, c.pieceLength, c.torrentSize);
        // Has to end the test on a mismatch, because the loop below indexes blockLengths by the
        // piece's own block count.
        ASSERT_EQ(piece->BlockCount(), static_cast<int>(c.blockLengths.size()));
        for (int i = 0; i < piece->BlockCount(); ++i) {
            const Block& block = piece->Blocks()[i];
            EXPECT_EQ(block.StartOffset(), i * Piece::BlockSize);
            EXPECT_EQ(block.RequestLength(), c.blockLengths[i]);
            EXPECT_EQ(block.PieceIndex(), c.index);
            EXPECT_EQ(block.Piece(), piece);
        }
    }
}

TEST(PieceTest, IndicesOutsideTheTorrentAreRefused) {
    // 100000 / 20000 gives pieces 0 to 4, so 5 is the first index past the end.
    EXPECT_THROW(Piece::Create(5, 20000, 100000), Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(Piece::Create(-1, 20000, 100000), Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(Piece::Create(0, 0, 100000), Platform::ArgumentOutOfRangeException);
}

TEST(PieceTest, FindBlockChecksOffsetAndLengthFromOutside) {
    auto piece = Piece::Create(0, 20000, 100000);
    EXPECT_EQ(piece->FindBlock(0, 16384), &piece->Blocks()[0]);
    EXPECT_EQ(piece->FindBlock(16384, 3616), &piece->Blocks()[1]);
    // Offset and length must both match one block. 16384 is a block start, but that block is only
    // 3616 long; 1 lies inside a block; 0x7fffc000 + 16384 is one more than the largest 32-bit
    // int, so a plain int sum would overflow.
    struct {
        int offset;
        int length;
    } refused[] = {{16384, 16384},  {1, 16384},          {32768, 16384},
                   {-16384, 16384}, {0x7fffc000, 16384}, {0, 3616}};
    for (const auto& r : refused)
        EXPECT_EQ(piece->FindBlock(r.offset, r.length), nullptr) << r.offset << "+" << r.length;
    EXPECT_EQ(piece->BlockAt(20000), nullptr);
    EXPECT_EQ(piece->BlockAt(-1), nullptr);
    // BlockAt accepts an offset anywhere inside the piece: 19999 is the last byte of the block
    // covering 16384 to 19999.
    EXPECT_EQ(piece->BlockAt(19999), &piece->Blocks()[1]);
}

TEST(PieceTest, BlockFlagsKeepThePieceCountersExact) {
    auto piece = Piece::Create(0, 4 * 16384, 4 * 16384);
    auto& blocks = piece->Blocks();
    blocks[0].SetRequested(true);
    blocks[0].SetRequested(true); // no change: no count
    blocks[1].SetRequested(true);
    blocks[1].SetReceived(true);
    blocks[1].SetWritten(true);
    EXPECT_EQ(piece->TotalRequested(), 2);
    EXPECT_EQ(piece->TotalReceived(), 1);
    EXPECT_EQ(piece->TotalWritten(), 1);
    EXPECT_FALSE(piece->NoBlocksRequested());

    // A copy (event data, an end-game request) still speaks for the same piece.
    Block copy = blocks[2];
    // Through the copy, block 2 takes the count from 2 to 3 and back; clearing block 0 then leaves
    // only block 1.
    copy.SetRequested(true);
    EXPECT_EQ(piece->TotalRequested(), 3);
    copy.SetRequested(false);
    blocks[0].SetRequested(false);
    EXPECT_EQ(piece->TotalRequested(), 1);

    for (auto& block : blocks) {
        block.SetRequested(true);
        block.SetReceived(true);
    }
    EXPECT_TRUE(piece->AllBlocksRequested());
    EXPECT_TRUE(piece->AllBlocksReceived());
    EXPECT_FALSE(piece->AllBlocksWritten());
}

TEST(PieceTest, CreateRequestNamesTheBlockAndCountsThePeer) {
    auto piece = Piece::Create(7, 20000, 200000);
    auto peer = MakePeer(10);
    auto request = piece->Blocks()[1].CreateRequest(peer);
    EXPECT_EQ(request->PieceIndex, 7);
    EXPECT_EQ(request->StartOffset, 16384);
    EXPECT_EQ(request->RequestLength, 3616);
    EXPECT_EQ(peer->AmRequestingPiecesCount, 1);
    EXPECT_EQ(piece->Blocks()[1].RequestedOff(), peer);
    EXPECT_EQ(piece->TotalRequested(), 1);
    EXPECT_THROW(piece->Blocks()[0].CreateRequest(nullptr), Platform::ArgumentNullException);

    // Equal blocks: same piece index, offset and length, whatever their flags.
    Block other(std::weak_ptr<Piece>(), 7, 16384, 3616);
    // The other block has an empty weak_ptr for its piece and was never requested, yet it equals a
    // requested block and hashes alike.
    EXPECT_TRUE(other == piece->Blocks()[1]);
    EXPECT_EQ(other.GetHashCode(), piece->Blocks()[1].GetHashCode());
    EXPECT_FALSE(other == piece->Blocks()[0]);
}

} // namespace
} // namespace Kelvane::Client
