// The pickers that narrow or reorder candidates for the picker they wrap, and
// the chain a torrent uses, end to end.
#include "engine/client/picking/PiecePicker.hpp"

#include "engine/client/picking/EndGamePicker.hpp"
#include "engine/client/picking/EndGameSwitcher.hpp"
#include "engine/client/picking/IgnoringPicker.hpp"
#include "engine/client/picking/NullPicker.hpp"
#include "engine/client/picking/PriorityPicker.hpp"
#include "engine/client/picking/RandomisedPicker.hpp"
#include "engine/client/picking/RarestFirstPicker.hpp"
#include "engine/client/picking/StandardPicker.hpp"

#include "tests/engine/client/support/PickerTestSupport.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace Kelvane::Client {
namespace {

using namespace Kelvane::Testing;
using Common::Priority;

constexpr int Pieces = 10;

// The base class passes calls on to the picker it wraps. With nothing to wrap it throws, so a
// forgotten override shows up at once. NullPicker is the opposite end of a chain: it answers every
// call here with nothing and does not throw.
TEST(PiecePickerTest, APickerWrappingNothingMustOverride) {
    struct Bare : PiecePicker {
        Bare() : PiecePicker(nullptr) {}
    } bare;
    // Caught by hand rather than with EXPECT_THROW because the message is compared too.
    try {
        bare.Reset();
        FAIL() << "no failure";
    } catch (const Platform::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "This method must be overridden");
    }
    EXPECT_THROW(bare.IsInteresting(BitField(1)), Platform::InvalidOperationException);

    NullPicker null;
    EXPECT_EQ(null.PickPiece(MakePeer(Pieces), AllOf(Pieces), {}, 1, 0, Pieces), nullptr);
    EXPECT_EQ(null.ValidatePiece(MakePeer(Pieces), 0, 0, Piece::BlockSize), nullptr);
    EXPECT_FALSE(null.IsInteresting(AllOf(Pieces)));
    EXPECT_TRUE(null.ExportActiveRequests().empty());
}

TEST(PiecePickerTest, IgnoredPiecesNeverReachThePickerBelow) {
    auto recorder = std::make_shared<RecordingPicker>();
    // Held by pointer and shared with the picker, which the second half of the test depends on.
    auto ignored = std::make_shared<BitField>(Field(Pieces, {1, 2}));
    IgnoringPicker picker(ignored, recorder);
    auto peer = MakePeer(Pieces);

    picker.PickPiece(peer, Field(Pieces, {0, 1, 2, 3}), {}, 1, 0, Pieces);
    ASSERT_EQ(recorder->Calls.size(), 1u);
    // The candidates are 0 to 3 and the ignored pieces 1 and 2, so 0 and 3 are passed down.
    EXPECT_EQ(Indices(recorder->Calls[0].Candidates), (std::vector<int>{0, 3}));

    // The owner's live field: a bit set later is ignored at once.
    ignored->Set(0, true).Set(3, true);
    // All four candidates are now ignored. The picker answers by itself, and the call count below
    // stays at one.
    EXPECT_EQ(picker.PickPiece(peer, Field(Pieces, {0, 1, 2, 3}), {}, 1, 0, Pieces), nullptr);
    EXPECT_FALSE(picker.IsInteresting(Field(Pieces, {0, 1})));
    EXPECT_EQ(recorder->Calls.size(), 1u);
    EXPECT_TRUE(recorder->InterestAsked.empty());
    // One piece outside the ignored set is enough to pass the question on, stripped down to that
    // piece.
    EXPECT_TRUE(picker.IsInteresting(Field(Pieces, {0, 7})));
    EXPECT_EQ(Indices(recorder->InterestAsked.at(0)), (std::vector<int>{7}));
}

// Three files with three priorities over ten pieces that they do not share, above a recorder that
// notes what each call was offered.
class PriorityPickerTest : public testing::Test {
protected:
    PriorityPickerTest() { picker->Initialise(std::make_shared<BitField>(Pieces), files, {}); }
    // Runs one pick and returns the pieces offered in each call, in call order. Earlier calls are
    // cleared first, so the result belongs to this pick alone. How far the pick gets depends on
    // the recorder's Answer.
    std::vector<std::vector<int>> CallsFor(const BitField& candidates) {
        recorder->Calls.clear();
        picker->PickPiece(MakePeer(Pieces), candidates, {}, 1, 0, Pieces);
        std::vector<std::vector<int>> calls;
        for (const auto& call : recorder->Calls)
            calls.push_back(Indices(call.Candidates));
        return calls;
    }

    std::vector<std::shared_ptr<Common::TorrentFile>> files{MakeFile(0, 3, Priority::Low),
                                                            MakeFile(4, 7, Priority::High),
                                                            MakeFile(8, 9, Priority::DoNotDownload)};
    std::shared_ptr<RecordingPicker> recorder = std::make_shared<RecordingPicker>();
    // Members are initialised in the order they are declared, so the recorder has to stand before
    // the picker that wraps it.
    std::shared_ptr<PriorityPicker> picker = std::make_shared<PriorityPicker>(recorder);
};

TEST_F(PriorityPickerTest, HigherPrioritiesFirstAndDoNotDownloadNever) {
    using Calls = std::vector<std::vector<int>>;
    // With no request coming back, each wanted priority gets its turn: High, then Low. Pieces 8
    // and 9 appear in no call.
    EXPECT_EQ(CallsFor(AllOf(Pieces)), (Calls{{4, 5, 6, 7}, {0, 1, 2, 3}}));
    // No candidate lies in the High file, and an empty group is skipped without a call.
    EXPECT_EQ(CallsFor(Field(Pieces, {2, 9})), (Calls{{2}}));
    EXPECT_EQ(CallsFor(Field(Pieces, {8, 9})), Calls{});

    // A group that yields a request ends the pick.
    recorder->Answer = [](const RecordingPicker::Call&) { return true; };
    EXPECT_EQ(CallsFor(AllOf(Pieces)), (Calls{{4, 5, 6, 7}}));
    // Back to giving no request, otherwise the checks below would see only the first group.
    recorder->Answer = [](const RecordingPicker::Call&) { return false; };

    // Priorities set after the chain was built are followed.
    files[2]->SetPriority(Priority::Immediate);
    files[1]->SetPriority(Priority::Low);
    // Two files now share Low. Their pieces are merged into one call and not offered file by file.
    EXPECT_EQ(CallsFor(AllOf(Pieces)), (Calls{{8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}}));

    for (auto& file : files)
        file->SetPriority(Priority::DoNotDownload);
    EXPECT_EQ(CallsFor(AllOf(Pieces)), Calls{});
    EXPECT_FALSE(picker->IsInteresting(AllOf(Pieces)));

    // One priority for all: the candidates go down as they came.
    for (auto& file : files)
        file->SetPriority(Priority::Normal);
    EXPECT_EQ(CallsFor(Field(Pieces, {1, 9})), (Calls{{1, 9}}));
}

// Interest follows the same filter as picking: pieces in skipped files are removed first, and if
// nothing is left the picker below is not asked.
TEST_F(PriorityPickerTest, InterestIsInTheWantedFilesOnly) {
    EXPECT_FALSE(picker->IsInteresting(Field(Pieces, {8, 9})));
    EXPECT_TRUE(recorder->InterestAsked.empty());
    EXPECT_TRUE(picker->IsInteresting(Field(Pieces, {3, 9})));
    EXPECT_EQ(Indices(recorder->InterestAsked.at(0)), (std::vector<int>{3}));
}

// Each usable peer narrows the candidates to what it lacks, and each result that is not empty
// becomes a rung of a ladder. From 0 to 8, the first partial peer leaves 5 to 8 and the next
// leaves 7 and 8. The rungs are then offered from narrowest to widest, so pieces that fewer peers
// have come first.
TEST(RarestFirstPickerTest, TheRarestCandidatesAreOfferedFirst) {
    auto recorder = std::make_shared<RecordingPicker>();
    RarestFirstPicker picker(recorder);
    picker.Initialise(std::make_shared<BitField>(Pieces), {}, {});
    // Piece 9 is missing on purpose, so it must not appear in any rung even though other peers
    // have it.
    auto self = MakePeer(Pieces, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    auto noField = MakePeer(Pieces);
    noField->SetBitField(nullptr);
    auto shorter = MakePeer(Pieces - 1);
    // The order matters, because the ladder is built in it. The last peer would narrow 7 and 8
    // down to 8 alone, and the absence of such a call shows that the walk stopped before it. The
    // seeder would leave nothing as well, but it is passed over without ending the walk.
    const std::shared_ptr<PeerId> others[] = {
        self,             // the peer we pick for is no measure of rarity
        MakePeer(Pieces), // a seeder: every piece is as common
        noField,
        shorter,                           // logged and skipped
        MakePeer(Pieces, {0, 1, 2, 3, 4}), // leaves 5-8
        MakePeer(Pieces, {5, 6}),          // leaves 7-8
        MakePeer(Pieces, {7, 8}),          // would leave nothing: the ladder ends
        MakePeer(Pieces, {7}),
    };
    // Has to exist before the pick, whose log lines it collects.
    LogCapture log;
    EXPECT_EQ(picker.PickPiece(self, *self->BitField(), others, 1, 0, Pieces), nullptr);
    std::vector<std::vector<int>> calls;
    for (const auto& call : recorder->Calls)
        calls.push_back(Indices(call.Candidates));
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{7, 8}, {5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_GE(log.Find("GenerateRarestFirst otherPeers[i].BitField is null:tcp://127.0.0.1:"), 0);
    // The two numbers are the lengths of the peer's field and of the candidates.
    EXPECT_GE(log.Find("otherPeers[i].BitField.Length != current.Length:9 10"), 0);

    // The first answer ends the pick; a request for several blocks skips the ladder.
    recorder->Calls.clear();
    recorder->Answer = [](const RecordingPicker::Call&) { return true; };
    EXPECT_NE(picker.PickPiece(self, *self->BitField(), others, 1, 0, Pieces), nullptr);
    EXPECT_EQ(recorder->Calls.size(), 1u);
    // The calls are not cleared before this pick, so the total of two means that it made just one,
    // with the full candidates.
    picker.PickPiece(self, *self->BitField(), others, 4, 0, Pieces);
    EXPECT_EQ(recorder->Calls.size(), 2u);
    EXPECT_EQ(recorder->Calls[1].Candidates, *self->BitField());
}

// The range is cut at a random point and tried from there to the end, then from the start up to
// the cut. Together the two calls cover the range once, while different downloads begin at
// different pieces.
TEST(RandomisedPickerTest, NewPiecesStartAtARandomMidpoint) {
    std::set<int> midpoints;
    // Fixed seeds make the result repeatable. Forty of them have to give more than three different
    // cuts, which a picker stuck on one value would fail.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        auto recorder = std::make_shared<RecordingPicker>();
        RandomisedPicker picker(recorder, seed);
        picker.PickPiece(MakePeer(Pieces), AllOf(Pieces), {}, 1, 2, Pieces);
        // The recorder gives no request, so the second part of the range is tried too.
        ASSERT_EQ(recorder->Calls.size(), 2u);
        const int midpoint = recorder->Calls[0].Start;
        EXPECT_GE(midpoint, 2);
        EXPECT_LT(midpoint, Pieces);
        EXPECT_EQ(recorder->Calls[0].End, Pieces);
        EXPECT_EQ(recorder->Calls[1].Start, 2);
        EXPECT_EQ(recorder->Calls[1].End, midpoint);
        midpoints.insert(midpoint);
    }
    EXPECT_GT(midpoints.size(), 3u);

    // The calls expected here do not depend on the random number, so the picker can be built
    // without a seed. A request for several blocks keeps the range whole, which leaves room for
    // neighbouring blocks.
    struct Case {
        int count, start, end;
        std::vector<std::pair<int, int>> calls;
    } cases[] = {
        {1, 5, 5, {{5, 5}, {5, 5}}}, // one piece: the midpoint is the start
        {1, 6, 5, {}},               // an empty range picks nothing
        {3, 0, Pieces, {{0, Pieces}}},
    };
    for (const auto& c : cases) {
        auto recorder = std::make_shared<RecordingPicker>();
        RandomisedPicker picker(recorder);
        EXPECT_EQ(picker.PickPiece(MakePeer(Pieces), AllOf(Pieces), {}, c.count, c.start, c.end), nullptr);
        std::vector<std::pair<int, int>> calls;
        for (const auto& call : recorder->Calls)
            calls.emplace_back(call.Start, call.End);
        EXPECT_EQ(calls, c.calls) << c.start << ".." << c.end;
    }
}

// The chain a torrent installs, over a torrent of two wanted files and one
// skipped, some pieces ours and one awaiting its hash: however often peers
// ask, only the missing wanted pieces are requested, each block once until
// end game.
TEST(PickerChainTest, OnlyMissingWantedPiecesAreRequested) {
    constexpr int Count = 40;
    constexpr int PieceLength = 3 * Piece::BlockSize;
    // The last piece is only 5000 bytes long, which makes it a single short block; the checks on
    // length and on the total depend on this.
    constexpr std::int64_t Size = static_cast<std::int64_t>(Count - 1) * PieceLength + 5000;
    // Pieces 0 to 2 and 30 are ours and piece 3 waits for its hash. That leaves 4 to 9 in the High
    // file and 19 pieces in the Normal one.
    auto own = std::make_shared<BitField>(Field(Count, {0, 1, 2, 30}));
    auto unhashed = std::make_shared<BitField>(Field(Count, {3}));
    std::vector<std::shared_ptr<Common::TorrentFile>> files{MakeFile(0, 9, Priority::High),
                                                            MakeFile(10, 19, Priority::DoNotDownload),
                                                            MakeFile(20, Count - 1, Priority::Normal)};
    auto standard = std::make_shared<StandardPicker>(PieceLength, Size);
    auto endgame = std::make_shared<EndGamePicker>(PieceLength, Size);
    // Calls pass from the outermost picker inwards. Pieces that are waiting or ours go first, then
    // the priorities split what is left, rarity orders each group, and a random cut spreads the
    // start. The switcher at the bottom makes the actual request, so it sees only candidates that
    // all the others let through.
    std::shared_ptr<PiecePicker> chain = std::make_shared<IgnoringPicker>(
        unhashed,
        std::make_shared<IgnoringPicker>(
            own,
            std::make_shared<PriorityPicker>(std::make_shared<RarestFirstPicker>(
                std::make_shared<RandomisedPicker>(std::make_shared<EndGameSwitcher>(
                    standard, endgame, PieceLength / Piece::BlockSize, std::weak_ptr<TorrentManager>()))))));
    chain->Initialise(own, files, {});

    std::vector<std::shared_ptr<PeerId>> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(MakePeer(Count));
    std::set<std::pair<int, int>> requested;
    std::set<int> highPiecesSeen;
    int firstNormal = -1;
    // Far more rounds than the 73 blocks to fetch, so the end of the loop also covers peers asking
    // when nothing is left.
    for (int round = 0; round < 400; ++round) {
        auto& peer = peers[round % peers.size()];
        // The whole field of the peer is passed, including pieces we have, so removing those is
        // entirely the work of the chain.
        auto bundle = chain->PickPiece(peer, *peer->BitField(), peers, 1, 0, Count);
        auto request = OnlyRequest(bundle);
        if (!request)
            continue;
        const int index = request->PieceIndex;
        ASSERT_FALSE(own->Get(index) || unhashed->Get(index)) << index;
        ASSERT_FALSE(index >= 10 && index < 20) << index;
        // Notes how many High pieces had been started when the first Normal one was requested. The
        // starting value of -1 marks that none has been seen, so later Normal requests do not
        // overwrite the number.
        if (index < 10)
            highPiecesSeen.insert(index);
        else if (firstNormal < 0)
            firstNormal = static_cast<int>(highPiecesSeen.size());
        // Inserting a pair that is already in the set reports false, so a block requested twice
        // fails here.
        ASSERT_TRUE(requested.emplace(index, request->StartOffset).second)
            << index << "/" << request->StartOffset;
        if (index == Count - 1) {
            EXPECT_EQ(request->RequestLength, 5000);
        }
        // Each block arrives at once, and a complete piece passes its hash.
        auto piece = chain->ValidatePiece(peer, index, request->StartOffset, request->RequestLength);
        ASSERT_NE(piece, nullptr);
        // The outer picker shares this field, so setting the bit takes the finished piece out of
        // the candidates from the next round on. Without it the piece would still be offered.
        if (piece->AllBlocksReceived())
            own->Set(index, true);
    }
    // The six missing High pieces were all started before any Normal one.
    EXPECT_EQ(firstNormal, 6);
    EXPECT_EQ(highPiecesSeen.size(), 6u);
    // Every wanted piece is complete now, and nothing is left to ask for.
    EXPECT_EQ(requested.size(), 6u * 3 + 18 * 3 + 1);
    // Piece 3 is not ours even now, but it still waits for its hash and so is not requested.
    EXPECT_EQ(chain->PickPiece(peers[0], *peers[0]->BitField(), peers, 1, 0, Count), nullptr);
}

} // namespace
} // namespace Kelvane::Client
