/*
 * Checks the last phase of a download, in which blocks already requested from one peer are
 * requested from others too. Most tests go through the switcher, which starts with the standard
 * picker and hands over to the end game picker once few wanted blocks are left. Peers carry a
 * count of their outstanding requests and a send queue, and the tests watch both to see that every
 * request is given back and that a cancel is queued only where one is due. Start has to run before
 * Pick, since it creates the field that Pick reads.
 */
#include "engine/client/picking/EndGamePicker.hpp"
#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/picking/EndGameSwitcher.hpp"
#include "engine/client/picking/StandardPicker.hpp"

#include "tests/engine/client/support/PickerTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Kelvane::Client {
namespace {

using namespace Kelvane::Testing;

constexpr int PieceLength = 2 * Piece::BlockSize; // two blocks a piece
constexpr int Pieces = 30;
// Every piece is full length, the last one included, so blocks left are simply twice the pieces
// left.
constexpr std::int64_t Size = static_cast<std::int64_t>(Pieces) * PieceLength;

// The cancels queued to a peer.
std::vector<std::shared_ptr<Messages::CancelMessage>> Cancels(const std::shared_ptr<PeerId>& peer) {
    std::vector<std::shared_ptr<Messages::CancelMessage>> result;
    for (const auto& message : peer->SendQueue)
        if (auto cancel = std::dynamic_pointer_cast<Messages::CancelMessage>(message))
            result.push_back(cancel);
    return result;
}

// The switcher is built over the same two pickers the fixture keeps, so a test can drive the
// switcher and then look into the end game picker directly.
class EndGameTest : public testing::Test {
protected:
    // A switcher over one file of every piece, with `had` pieces (from 0) already ours.
    void Start(int had, std::vector<std::shared_ptr<Common::TorrentFile>> torrentFiles = {}) {
        files = torrentFiles.empty() ? std::vector{MakeFile(0, Pieces - 1)} : std::move(torrentFiles);
        own = std::make_shared<BitField>(Pieces);
        for (int i = 0; i < had; ++i)
            own->Set(i, true);
        switcher->Initialise(own, files, {});
    }
    // What we lack of what the peer has: the candidates the ignoring pickers would pass.
    std::shared_ptr<Messages::MessageBundle> Pick(const std::shared_ptr<PeerId>& peer) {
        // A copy, because NAnd changes the field in place and the peer must keep its own. It
        // clears the bits we already have: a full peer with 20 pieces ours leaves 20 to 29.
        BitField candidates = *peer->BitField();
        candidates.NAnd(*own);
        return switcher->PickPiece(peer, candidates, {}, 1, 0, Pieces);
    }

    std::shared_ptr<StandardPicker> standard = std::make_shared<StandardPicker>(PieceLength, Size);
    std::shared_ptr<EndGamePicker> endgame = std::make_shared<EndGamePicker>(PieceLength, Size);
    // The switcher counts in blocks, so it is told that a piece has two. The torrent pointer is
    // empty, as these tests run without one.
    std::shared_ptr<EndGameSwitcher> switcher = std::make_shared<EndGameSwitcher>(
        standard, endgame, PieceLength / Piece::BlockSize, std::weak_ptr<TorrentManager>());
    std::shared_ptr<BitField> own;
    std::vector<std::shared_ptr<Common::TorrentFile>> files;
};

// The limit is strict: 20 blocks left is still normal picking, 18 is end game. Only pieces in
// wanted files count, so skipping pieces 0 to 20 leaves nine pieces, or 18 blocks.
TEST_F(EndGameTest, EndGameBeginsBelowTwentyWantedBlocks) {
    struct Case {
        const char* what;
        int had;
        std::vector<std::shared_ptr<Common::TorrentFile>> files;
        bool endgame;
    } cases[] = {
        {"ten pieces (20 blocks) left", 20, {}, false},
        {"nine pieces (18 blocks) left", 21, {}, true},
        {"files at DoNotDownload do not count",
         0,
         {MakeFile(0, 20, Common::Priority::DoNotDownload), MakeFile(21, Pieces - 1)},
         true},
        {"a wanted file of ten pieces",
         0,
         {MakeFile(0, 19, Common::Priority::DoNotDownload), MakeFile(20, Pieces - 1, Common::Priority::High)},
         false},
        {"nothing left still counts one piece's blocks", Pieces, {}, true},
    };
    for (auto& c : cases) {
        Start(c.had, c.files);
        EXPECT_EQ(switcher->InEndgame(), c.endgame) << c.what;
        // The switcher is reused for the next row, so the state of this one has to be dropped
        // first.
        switcher->Reset();
        EXPECT_FALSE(switcher->InEndgame());
    }
}

TEST_F(EndGameTest, TheLastBlocksGoToSeveralPeersAndTheLosersAreCancelled) {
    Start(20); // 10 pieces, 20 blocks left: the standard picker first
    auto first = MakePeer(Pieces);
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(OnlyRequest(Pick(first)), nullptr) << i;
    // Requested blocks still count as left until they arrive, so 20 outstanding requests do not
    // start end game.
    EXPECT_FALSE(switcher->InEndgame());

    // Everything is requested; with one block in, fewer than 20 are left.
    auto second = MakePeer(Pieces);
    // Outside end game a block has one requester at a time, so a second peer gets nothing even
    // though it has every piece.
    EXPECT_EQ(Pick(second), nullptr);
    // Brings the count from 20 down to 19, which is under the limit by the time of the next pick.
    ASSERT_NE(switcher->ValidatePiece(first, 20, 0, Piece::BlockSize), nullptr);
    auto duplicate = OnlyRequest(Pick(second));
    ASSERT_TRUE(switcher->InEndgame());
    ASSERT_NE(duplicate, nullptr);
    // Block 0 of piece 20 has arrived, so the earliest request still open is for its second block,
    // and that is the one doubled.
    EXPECT_EQ(duplicate->PieceIndex, 20);
    EXPECT_EQ(duplicate->StartOffset, Piece::BlockSize);
    EXPECT_EQ(second->AmRequestingPiecesCount, 1);

    // The first peer's copy wins; the second is told to cancel its request.
    const int firstBefore = first->AmRequestingPiecesCount;
    auto piece = switcher->ValidatePiece(first, 20, Piece::BlockSize, Piece::BlockSize);
    ASSERT_NE(piece, nullptr);
    EXPECT_TRUE(piece->AllBlocksReceived());
    EXPECT_EQ(piece->Blocks()[1].RequestedOff(), first); // it answers for the piece's hash
    // Only the delivered block is taken off; the other requests of this peer stay open.
    EXPECT_EQ(first->AmRequestingPiecesCount, firstBefore - 1);
    EXPECT_EQ(second->AmRequestingPiecesCount, 0);
    auto cancels = Cancels(second);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]->PieceIndex, 20);
    EXPECT_EQ(cancels[0]->StartOffset, Piece::BlockSize);
    EXPECT_EQ(cancels[0]->RequestLength, Piece::BlockSize);
    EXPECT_TRUE(Cancels(first).empty());

    // The late copy is refused.
    EXPECT_EQ(switcher->ValidatePiece(second, 20, Piece::BlockSize, Piece::BlockSize), nullptr);
}

TEST_F(EndGameTest, EachPeerHoldsAtMostThreeRequestsAndNoneWhileChoking) {
    Start(Pieces - 4); // 8 blocks left: end game from the start
    ASSERT_TRUE(switcher->InEndgame());
    auto peer = MakePeer(Pieces);
    for (int i = 0; i < EndGamePicker::MaxRequestsPerPeer; ++i)
        ASSERT_NE(OnlyRequest(Pick(peer)), nullptr);
    // Three of the eight missing blocks are requested, so it is the limit per peer that stops this
    // pick and not a lack of blocks.
    EXPECT_EQ(Pick(peer), nullptr);

    auto choking = MakePeer(Pieces, {}, true);
    choking->SetSupportsFastPeer(true);
    // An allowed-fast piece could normally be requested while choked; in end game it makes no
    // difference.
    choking->IsAllowedFastPieces = {Pieces - 1};
    EXPECT_EQ(Pick(choking), nullptr);

    // A rejected block may be asked of the same peer again; nothing is sent for a reject.
    auto other = MakePeer(Pieces, {Pieces - 4});
    auto request = OnlyRequest(Pick(other));
    ASSERT_NE(request, nullptr);
    switcher->CancelRequest(other, request->PieceIndex, request->StartOffset, request->RequestLength);
    EXPECT_EQ(other->AmRequestingPiecesCount, 0);
    EXPECT_TRUE(other->SendQueue.empty());
    auto again = OnlyRequest(Pick(other));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->PieceIndex, request->PieceIndex);
}

// Requests end in two ways here, by a peer leaving or by one falling silent. In both the peer's
// count returns to zero. Of three requests, one goes to the silent peer and two to the leaving
// one, so one remains after the first cancellation.
TEST_F(EndGameTest, GonePeersLoseTheirRequests) {
    Start(Pieces - 2);
    auto silent = MakePeer(Pieces);
    auto leaving = MakePeer(Pieces);
    OnlyRequest(Pick(silent));
    OnlyRequest(Pick(leaving));
    OnlyRequest(Pick(leaving));
    switcher->CancelRequests(leaving);
    EXPECT_EQ(leaving->AmRequestingPiecesCount, 0);
    EXPECT_EQ(endgame->Requests().size(), 1u);

    // Setting the time back stands in for waiting; seven seconds of silence has to be beyond the
    // timeout.
    silent->LastMessageReceived = PeerId::Clock::now() - std::chrono::seconds(7);
    switcher->CancelTimedOutRequests();
    EXPECT_EQ(silent->AmRequestingPiecesCount, 0);
    EXPECT_TRUE(endgame->Requests().empty());
    EXPECT_TRUE(silent->SendQueue.empty());
}

// Tests the handover itself, so the end game picker is initialised directly with a piece that is
// half done.
TEST_F(EndGameTest, OnlyOutstandingRequestsAreTakenOver) {
    // The standard picker's pieces: a block received from one peer, one still out at another.
    auto piece = Piece::Create(3, PieceLength, Size);
    auto done = MakePeer(Pieces);
    auto waiting = MakePeer(Pieces);
    piece->Blocks()[0].CreateRequest(done);
    piece->Blocks()[0].SetReceived(true);
    // CreateRequest raised the count, and marking the block received does not lower it. The test
    // does that by hand, as a picker would on delivery.
    --done->AmRequestingPiecesCount;
    piece->Blocks()[1].CreateRequest(waiting);

    endgame->Initialise(std::make_shared<BitField>(Pieces), {}, {piece});
    ASSERT_EQ(endgame->Requests().size(), 1u);
    EXPECT_EQ(endgame->Requests()[0].Peer(), waiting);
    // A block that was received before the handover has no request to match. It is refused, and
    // the peer's count must not drop below zero.
    EXPECT_EQ(endgame->ValidatePiece(done, 3, 0, Piece::BlockSize), nullptr);
    EXPECT_EQ(done->AmRequestingPiecesCount, 0);
    // The same piece object comes back, so the block received earlier is kept and this one
    // completes the piece.
    EXPECT_EQ(endgame->ValidatePiece(waiting, 3, Piece::BlockSize, Piece::BlockSize), piece);
    EXPECT_EQ(waiting->AmRequestingPiecesCount, 0);
    EXPECT_TRUE(endgame->ExportActiveRequests().empty());
}

} // namespace
} // namespace Kelvane::Client
