/*
 * Drives a StandardPicker through the life of block requests: picking, delivery, rejection,
 * cancelling, timeout and handover to another picker. Each test makes peers with chosen pieces,
 * calls Pick to get requests, and then checks three places that must agree: the returned requests,
 * the peer's AmRequestingPiecesCount and the picker's list of active pieces. Order matters
 * throughout, since a pick depends on which blocks earlier picks have already taken. Many peers
 * hold a single piece, which leaves the picker only one possible choice.
 */
#include "engine/client/picking/StandardPicker.hpp"

#include "tests/engine/client/support/PickerTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace Kelvane::Client {
namespace {

using namespace Kelvane::Testing;

// Two blocks per piece keep the steps short: one peer's first pick takes offset 0, its second
// takes 16384, and the piece is then fully requested.
constexpr int PieceLength = 2 * Piece::BlockSize;
constexpr int Pieces = 10;
// The last piece is one block and 10000 bytes short of a whole one.
constexpr std::int64_t Size = static_cast<std::int64_t>(Pieces) * PieceLength - Piece::BlockSize - 10000;

// The fixture gives each test a new picker with no pieces in progress, so no request carries over
// from one test to the next.
class StandardPickerTest : public testing::Test {
protected:
    // The default initialiser of picker, though declared further down, runs before this body, so
    // the pointer is already set here.
    StandardPickerTest() { picker->Initialise(std::make_shared<BitField>(Pieces), {}, {}); }

    // The end index is inclusive: a range of 8 to 8 picks piece 8. The default end of 10 therefore
    // lies one past the last piece, 9, and cuts nothing off.
    std::shared_ptr<Messages::MessageBundle> Pick(const std::shared_ptr<PeerId>& peer, int count = 1,
                                                  int start = 0, int end = Pieces) {
        return picker->PickPiece(peer, *peer->BitField(), {}, count, start, end);
    }
    // Picks for one block and receives it; the request made.
    std::shared_ptr<Messages::RequestMessage> PickAndReceive(const std::shared_ptr<PeerId>& peer) {
        auto request = OnlyRequest(Pick(peer));
        // Without a request there is nothing to deliver, and the caller gets the null back.
        if (request)
            picker->ValidatePiece(peer, request->PieceIndex, request->StartOffset, request->RequestLength);
        return request;
    }

    std::shared_ptr<StandardPicker> picker = std::make_shared<StandardPicker>(PieceLength, Size);
};

TEST_F(StandardPickerTest, APeerContinuesThePieceItStartedBeforeAnythingElse) {
    auto peer = MakePeer(Pieces);
    auto first = OnlyRequest(Pick(peer));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->StartOffset, 0);
    EXPECT_EQ(first->RequestLength, Piece::BlockSize);
    auto second = OnlyRequest(Pick(peer));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->PieceIndex, first->PieceIndex);
    EXPECT_EQ(second->StartOffset, Piece::BlockSize);
    // Each block asked for counts once on the peer, whether or not the blocks share a piece.
    EXPECT_EQ(peer->AmRequestingPiecesCount, 2);

    // The piece is fully requested now: a second peer joins nothing and starts the next piece.
    auto other = MakePeer(Pieces);
    auto third = OnlyRequest(Pick(other));
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third->PieceIndex, first->PieceIndex);
}

TEST_F(StandardPickerTest, ASingleBlockPickJoinsAPieceAnotherPeerStarted) {
    auto starter = MakePeer(Pieces);
    auto started = OnlyRequest(Pick(starter));
    auto helper = MakePeer(Pieces);
    auto joined = OnlyRequest(Pick(helper));
    ASSERT_NE(joined, nullptr);
    // The starter holds block 0 of this piece, so the helper is given the free block 1 instead of
    // a piece of its own.
    EXPECT_EQ(joined->PieceIndex, started->PieceIndex);
    EXPECT_EQ(joined->StartOffset, Piece::BlockSize);

    // Not from a peer whose data failed the hash before.
    auto suspect = MakePeer(Pieces);
    auto next = OnlyRequest(Pick(starter)); // starts a new piece: the first one is fully requested
    // Must be set before the pick. The piece just started by the starter still has a free block,
    // which an ordinary peer would join as the helper did; one failed hash is enough to send this
    // peer to a different piece.
    suspect->Peer->RepeatedHashFails = 1;
    auto suspects = OnlyRequest(Pick(suspect));
    ASSERT_NE(suspects, nullptr);
    EXPECT_NE(suspects->PieceIndex, next->PieceIndex);
}

TEST_F(StandardPickerTest, AChokingPeerGivesOnlyItsAllowedFastPieces) {
    auto peer = MakePeer(Pieces, {}, /*choking=*/true);
    EXPECT_EQ(Pick(peer), nullptr);

    peer->SetSupportsFastPeer(true);
    peer->IsAllowedFastPieces = {42, 3, 7}; // 42 is no piece of this torrent
    auto request = OnlyRequest(Pick(peer));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->PieceIndex, 3);
    // A piece leaves the allowed list when it is started. The unusable 42 is passed over but stays
    // in the list.
    EXPECT_EQ((std::vector<int>{42, 7}), peer->IsAllowedFastPieces);
    // Piece 3 is continued first; once it is fully asked for, the next allowed piece.
    EXPECT_EQ(OnlyRequest(Pick(peer))->PieceIndex, 3);
    EXPECT_EQ(OnlyRequest(Pick(peer))->PieceIndex, 7);
    EXPECT_EQ(OnlyRequest(Pick(peer))->PieceIndex, 7);
    // Both blocks of pieces 3 and 7 are now requested, which makes the four counted below, and 42
    // can't be picked.
    EXPECT_EQ(Pick(peer), nullptr);
    EXPECT_EQ(peer->AmRequestingPiecesCount, 4);

    // Without the fast extension the list is not used.
    auto plain = MakePeer(Pieces, {}, true);
    plain->IsAllowedFastPieces = {5};
    EXPECT_EQ(Pick(plain), nullptr);
}

TEST_F(StandardPickerTest, SuggestedPiecesComeBeforeNewRuns) {
    auto peer = MakePeer(Pieces);
    peer->SetSupportsFastPeer(true);
    peer->SuggestedPieces = {6};
    EXPECT_EQ(OnlyRequest(Pick(peer))->PieceIndex, 6);
    // A suggestion is used up by the pick that follows it.
    EXPECT_TRUE(peer->SuggestedPieces.empty());
}

TEST_F(StandardPickerTest, NewPiecesStartAtARunLongEnoughForTheCount) {
    // Pieces 0-1 and 3-6: five blocks need three pieces of two blocks.
    auto peer = MakePeer(Pieces, {0, 1, 3, 4, 5, 6});
    auto requests = Requests(Pick(peer, 5));
    // Ends the test on a wrong size, since the loop reads one row of expected, a piece index and
    // an offset, for each request.
    ASSERT_EQ(requests.size(), 5u);
    const int expected[][2] = {{3, 0}, {3, 16384}, {4, 0}, {4, 16384}, {5, 0}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]->PieceIndex, expected[i][0]);
        EXPECT_EQ(requests[i]->StartOffset, expected[i][1]);
    }
    // Piece 6 was not started: nothing waits in the list unrequested.
    for (const auto& piece : picker->ExportActiveRequests())
        EXPECT_FALSE(piece->NoBlocksRequested()) << piece->Index();

    // No run of four pieces is left: the longest free one (0-1) is taken whole.
    auto other = MakePeer(Pieces, {0, 1, 3, 4, 5, 6});
    // Eight blocks would need four pieces in a row, but only 0-1 and the single piece 6 are
    // unstarted. The pick returns four blocks, fewer than asked, and doesn't add the open second
    // block of piece 5.
    auto rest = Requests(Pick(other, 8));
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest.front()->PieceIndex, 0);
    EXPECT_EQ(rest.back()->PieceIndex, 1);
}

TEST_F(StandardPickerTest, TheRangeBoundsWhereNewPiecesStart) {
    auto peer = MakePeer(Pieces);
    EXPECT_EQ(OnlyRequest(Pick(peer, 1, 8, 8))->PieceIndex, 8);
    auto other = MakePeer(Pieces);
    // An empty range (start after end) picks nothing.
    EXPECT_EQ(Pick(other, 1, 5, 4), nullptr);
    // A pick that finds nothing must leave the peer's count alone.
    EXPECT_EQ(other->AmRequestingPiecesCount, 0);
}

TEST_F(StandardPickerTest, TheLastPieceHoldsWhatTheTorrentHasLeft) {
    auto peer = MakePeer(Pieces, {Pieces - 1});
    // Four blocks are wanted, but the last piece has only one, of 16384 - 10000 = 6384 bytes.
    // Delivery has to name that short length too.
    auto requests = Requests(Pick(peer, 4));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->PieceIndex, Pieces - 1);
    EXPECT_EQ(requests[0]->RequestLength, Piece::BlockSize - 10000);
    EXPECT_NE(picker->ValidatePiece(peer, Pieces - 1, 0, Piece::BlockSize - 10000), nullptr);
    EXPECT_TRUE(picker->ExportActiveRequests().empty()); // complete pieces leave the list
}

TEST_F(StandardPickerTest, OnlyTheRequestedPeerDeliversABlockOnce) {
    auto peer = MakePeer(Pieces, {2});
    auto stranger = MakePeer(Pieces, {2});
    auto request = OnlyRequest(Pick(peer));
    ASSERT_NE(request, nullptr);
    const int index = request->PieceIndex;

    // Each row differs from the one valid delivery, block 0 of piece 2 from peer, in its sender,
    // piece, offset or length.
    struct Case {
        const char* what;
        std::shared_ptr<PeerId> from;
        int index;
        int offset;
        int length;
    } refused[] = {
        {"from a peer it was not requested of", stranger, index, 0, Piece::BlockSize},
        {"a piece not in progress", peer, 5, 0, Piece::BlockSize},
        {"a block never requested", peer, index, Piece::BlockSize, Piece::BlockSize},
        {"a wrong length", peer, index, 0, 100},
        {"an offset inside a block", peer, index, 1, Piece::BlockSize},
        {"an offset past the piece", peer, index, 0x7fffc000, Piece::BlockSize},
        {"a negative offset", peer, index, -Piece::BlockSize, Piece::BlockSize},
    };
    for (const auto& c : refused)
        EXPECT_EQ(picker->ValidatePiece(c.from, c.index, c.offset, c.length), nullptr) << c.what;
    // None of the refused deliveries may release the pending request, or the valid one below would
    // be turned down as well.
    EXPECT_EQ(peer->AmRequestingPiecesCount, 1);

    auto piece = picker->ValidatePiece(peer, index, 0, Piece::BlockSize);
    ASSERT_NE(piece, nullptr);
    EXPECT_TRUE(piece->Blocks()[0].Received());
    EXPECT_EQ(peer->AmRequestingPiecesCount, 0);
    // The piece is still in progress, as its second block is missing, so it is the state of block
    // 0 that refuses the copy.
    EXPECT_EQ(picker->ValidatePiece(peer, index, 0, Piece::BlockSize), nullptr) << "a second copy";
}

TEST_F(StandardPickerTest, ARejectFreesOnlyThatBlock) {
    auto peer = MakePeer(Pieces, {4});
    auto first = OnlyRequest(Pick(peer));
    auto second = OnlyRequest(Pick(peer));
    ASSERT_NE(second, nullptr);
    // The offset is far beyond the 32768 bytes of the piece, so no block matches and nothing may
    // change.
    picker->CancelRequest(peer, 4, 0x10000000, Piece::BlockSize);    // nothing there
    picker->CancelRequest(MakePeer(Pieces), 4, 0, Piece::BlockSize); // another peer's
    EXPECT_EQ(peer->AmRequestingPiecesCount, 2);

    picker->CancelRequest(peer, 4, Piece::BlockSize, Piece::BlockSize);
    EXPECT_EQ(peer->AmRequestingPiecesCount, 1);
    // This peer has only piece 4, and block 0 is still requested, so the freed block is the only
    // one it can get.
    auto again = OnlyRequest(Pick(peer));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->PieceIndex, 4);
    EXPECT_EQ(again->StartOffset, Piece::BlockSize);
}

TEST_F(StandardPickerTest, CancelledPeersLeaveTheirBlocksToOthers) {
    auto gone = MakePeer(Pieces, {1});
    // Called for the effect on the picker; the two picks take both blocks of piece 1.
    OnlyRequest(Pick(gone));
    OnlyRequest(Pick(gone));
    picker->CancelRequests(gone);
    EXPECT_EQ(gone->AmRequestingPiecesCount, 0);
    EXPECT_TRUE(picker->ExportActiveRequests().empty()); // no block of piece 1 is asked for any more

    // A received block stays: its piece is kept with the rest free again.
    auto peer = MakePeer(Pieces, {1});
    // Block 0 is received and block 1 merely requested, so cancelling frees block 1 alone. The
    // other peer must then start at 16384, not fetch block 0 again.
    PickAndReceive(peer);
    OnlyRequest(Pick(peer));
    picker->CancelRequests(peer);
    ASSERT_EQ(picker->ExportActiveRequests().size(), 1u);
    auto other = MakePeer(Pieces, {1});
    auto request = OnlyRequest(Pick(other));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->StartOffset, Piece::BlockSize);
}

// A piece whose blocks all came (and failed its hash, say) is started anew
// under the same index: the new piece, not the old one, is continued.
TEST_F(StandardPickerTest, APieceStartedAgainIsContinuedAsTheNewOne) {
    auto peer = MakePeer(Pieces, {5});
    // Two rounds deliver both blocks. The piece is complete and leaves the list, and as nothing
    // here marks it as held, it can be picked again.
    PickAndReceive(peer);
    PickAndReceive(peer);
    EXPECT_TRUE(picker->ExportActiveRequests().empty());
    auto first = OnlyRequest(Pick(peer));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->PieceIndex, 5);
    EXPECT_EQ(first->StartOffset, 0);
    auto second = OnlyRequest(Pick(peer));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->PieceIndex, 5);
    EXPECT_EQ(second->StartOffset, Piece::BlockSize);
    // Both blocks of the new piece are requested and the peer has no other piece.
    EXPECT_EQ(Pick(peer), nullptr);
    ASSERT_EQ(picker->ExportActiveRequests().size(), 1u);
    // The delivery must reach the new piece; in the old one this block was already received and
    // would be refused.
    EXPECT_NE(picker->ValidatePiece(peer, 5, Piece::BlockSize, Piece::BlockSize), nullptr);
}

TEST_F(StandardPickerTest, SilentAndVanishedPeersTimeOut) {
    auto silent = MakePeer(Pieces, {0});
    auto lively = MakePeer(Pieces, {1});
    OnlyRequest(Pick(silent));
    OnlyRequest(Pick(lively));
    {
        // The end of this scope drops the test's own reference to the peer while its block is
        // still requested.
        auto vanished = MakePeer(Pieces, {2});
        OnlyRequest(Pick(vanished));
    }
    // Set after the picks, so that the request exists when the peer's last message is made seven
    // seconds old. No real waiting is needed.
    silent->LastMessageReceived = PeerId::Clock::now() - std::chrono::seconds(7);
    picker->CancelTimedOutRequests();
    EXPECT_EQ(silent->AmRequestingPiecesCount, 0);
    EXPECT_EQ(lively->AmRequestingPiecesCount, 1);
    auto active = picker->ExportActiveRequests();
    // Pieces 0 and 2 lose their only requested block and leave the list; piece 1 keeps its
    // request.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]->Index(), 1);
}

TEST_F(StandardPickerTest, InitialiseTakesOverPiecesInProgress) {
    auto peer = MakePeer(Pieces, {3});
    OnlyRequest(Pick(peer));
    auto successor = std::make_shared<StandardPicker>(PieceLength, Size);
    successor->Initialise(std::make_shared<BitField>(Pieces), {}, picker->ExportActiveRequests());
    // The request was made through the first picker, yet the successor accepts its block, because
    // the exported piece carries its requests along.
    EXPECT_NE(successor->ValidatePiece(peer, 3, 0, Piece::BlockSize), nullptr);
    successor->Reset();
    EXPECT_TRUE(successor->ExportActiveRequests().empty());
    // After a reset, a peer with no pieces is of no interest, while one that has the missing piece
    // 9 is.
    EXPECT_FALSE(successor->IsInteresting(BitField(Pieces)));
    EXPECT_TRUE(successor->IsInteresting(Field(Pieces, {9})));
}

} // namespace
} // namespace Kelvane::Client
