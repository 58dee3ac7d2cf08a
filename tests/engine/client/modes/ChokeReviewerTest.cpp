// Who gets the upload slots: the first review, slot filling between reviews,
// the timed review under a speed limit, the review at completion, the order
// of the lists, the unchoke budget and what choking does to queued blocks.
#include "tests/engine/client/support/ModeTestSupport.hpp"

#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/modes/ChokeReviewer.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace Kelvane::Testing::Modes {
namespace {

using namespace Client::Messages;
using Client::ChokeReviewer;
using Client::TransferType;
using Clock = ChokeReviewer::Clock;

class ChokeReviewerTest : public ::testing::Test, public ManagerFixture {
protected:
    // The cases count in four slots, whatever a torrent's default is.
    ChokeReviewerTest() : Start(Clock::now()), Now(Start) { Settings->UploadSlots.store(4); }

    std::unique_ptr<ChokeReviewer> MakeReviewer(int interval = 30) {
        return std::make_unique<ChokeReviewer>(Manager, interval, 90, [this] { return Now; });
    }

    std::vector<std::shared_ptr<PeerId>> Interested(int count) {
        std::vector<std::shared_ptr<PeerId>> ids;
        for (int i = 0; i < count; ++i) {
            auto id = Connect();
            id->SetIsInterested(true);
            ids.push_back(id);
        }
        return ids;
    }

    static int Unchoked(const std::vector<std::shared_ptr<PeerId>>& ids) {
        int count = 0;
        for (const auto& id : ids)
            count += id->AmChoking() ? 0 : 1;
        return count;
    }

    // Marks a peer as unchoked at a time (as an earlier unchoke would have).
    void UnchokedAt(const std::shared_ptr<PeerId>& id, Clock::time_point when) {
        id->SetAmChoking(false);
        id->LastUnchoked = when;
        Manager->SetUploadingTo(Manager->UploadingTo() + 1);
    }

    static void Downloaded(const std::shared_ptr<PeerId>& id, int bytes) {
        id->Monitor->BytesReceived(bytes, TransferType::Data);
    }

    Clock::time_point Start;
    Clock::time_point Now;
};

TEST_F(ChokeReviewerTest, FewInterestedPeersAreAllUnchokedAndUninterestedOnesChoked) {
    auto ids = Interested(3);
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->Review(); });
    EXPECT_EQ(Unchoked(ids), 3);
    EXPECT_EQ(Manager->UploadingTo(), 3);
    for (const auto& id : ids) {
        ASSERT_FALSE(id->SendQueue.empty());
        EXPECT_TRUE(std::dynamic_pointer_cast<UnChokeMessage>(id->SendQueue.front()));
        EXPECT_TRUE(id->LastUnchoked.has_value());
        EXPECT_TRUE(id->FirstReviewPeriod);
    }

    ids[1]->SetIsInterested(false);
    auto late = Interested(1)[0];
    Now += std::chrono::seconds(1);
    OnLoop([&] { reviewer->Review(); });
    EXPECT_TRUE(ids[1]->AmChoking());
    EXPECT_TRUE(std::dynamic_pointer_cast<ChokeMessage>(ids[1]->SendQueue.front()));
    EXPECT_FALSE(late->AmChoking()); // as few interested peers as slots: all unchoked
    EXPECT_EQ(Manager->UploadingTo(), 3);
}

TEST_F(ChokeReviewerTest, WithoutSpeedLimitsManyPeersOnlyHaveFreeSlotsFilled) {
    auto ids = Interested(10);
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->Review(); });
    // Three slots by the review, the fourth by the optimistic unchoke.
    EXPECT_EQ(Unchoked(ids), 4);
    ASSERT_TRUE(reviewer->OptimisticPeer());
    EXPECT_FALSE(reviewer->OptimisticPeer()->AmChoking());

    std::shared_ptr<PeerId> leaving;
    for (const auto& id : ids)
        if (!id->AmChoking() && id != reviewer->OptimisticPeer())
            leaving = id;
    leaving->SetIsInterested(false);
    for (const auto& id : ids)
        Downloaded(id, 1000);
    Now += std::chrono::minutes(5);
    OnLoop([&] { reviewer->Review(); });
    EXPECT_TRUE(leaving->AmChoking());
    EXPECT_EQ(Unchoked(ids), 4); // the freed slot went to a waiting peer
    // No full review ran: the review marks would have moved to the new totals.
    for (const auto& id : ids)
        EXPECT_EQ(id->BytesDownloadedAtLastReview, 0);
}

TEST_F(ChokeReviewerTest, ASeedingTorrentBelowItsUploadTargetIsReviewedAfterTheInterval) {
    Ours().SetAll(true);
    Settings->MaxUploadSpeed.store(100000);
    auto ids = Interested(8);
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->Review(); });
    EXPECT_FALSE(reviewer->Downloading());

    const auto marks = [&ids] {
        int moved = 0;
        for (const auto& id : ids)
            moved += id->BytesUploadedAtLastReview == 500 ? 1 : 0;
        return moved;
    };
    for (const auto& id : ids)
        id->Monitor->BytesSent(500, TransferType::Data);
    Now += std::chrono::seconds(29);
    OnLoop([&] { reviewer->Review(); });
    EXPECT_EQ(marks(), 0);
    Now += std::chrono::seconds(1);
    OnLoop([&] { reviewer->Review(); });
    EXPECT_EQ(marks(), 8); // measured 0 B/s is below 90 % of the limit: a full review ran

    // Without a limit there is nothing to fall short of.
    Settings->MaxUploadSpeed.store(0);
    for (const auto& id : ids)
        id->Monitor->BytesSent(500, TransferType::Data);
    Now += std::chrono::minutes(10);
    OnLoop([&] { reviewer->Review(); });
    for (const auto& id : ids)
        EXPECT_EQ(id->BytesUploadedAtLastReview, 500);
}

TEST_F(ChokeReviewerTest, CompletingTheDownloadRunsAFullReviewJudgedOnUpload) {
    auto ids = Interested(8);
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->Review(); });
    EXPECT_TRUE(reviewer->Downloading());
    for (const auto& id : ids)
        id->Monitor->BytesSent(700, TransferType::Data);
    Ours().SetAll(true);
    Now += std::chrono::seconds(1);
    OnLoop([&] { reviewer->Review(); });
    EXPECT_FALSE(reviewer->Downloading());
    for (const auto& id : ids)
        EXPECT_EQ(id->BytesUploadedAtLastReview, 700);
}

TEST_F(ChokeReviewerTest, WithOneSlotAndNoNewcomersTheSlotGoesToTheOptimisticUnchoke) {
    Settings->UploadSlots.store(1);
    auto ids = Interested(3);
    ids[0]->LastUnchoked = Start - std::chrono::seconds(100);
    ids[2]->LastUnchoked = Start - std::chrono::seconds(500);
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->ExecuteReview(); });
    // The one never unchoked goes first.
    EXPECT_EQ(reviewer->OptimisticPeer(), ids[1]);
    EXPECT_EQ(Unchoked(ids), 1);
}

TEST_F(ChokeReviewerTest, TheOptimisticPickPrefersTheLongestWaitAndHalvesSilentPeers) {
    auto ids = Interested(3);
    ids[0]->LastUnchoked = Start - std::chrono::seconds(100); // silent: scores 50
    ids[1]->LastUnchoked = Start - std::chrono::seconds(80);  // sent data: scores 80
    ids[2]->LastUnchoked = Start - std::chrono::seconds(70);
    Downloaded(ids[1], 10);
    Downloaded(ids[2], 10);
    Client::PeerList list(Client::PeerListType::OptimisticUnchokeCandidatePeers);
    for (const auto& id : ids)
        list.Add(id);
    auto reviewer = MakeReviewer();
    EXPECT_EQ(reviewer->PickOptimisticPeer(list), ids[1]);
    ids[1]->SetAmChoking(false); // only choked peers are considered
    EXPECT_EQ(reviewer->PickOptimisticPeer(list), ids[2]);
    EXPECT_EQ(list.ScanPosition(), 0);
}

TEST_F(ChokeReviewerTest, OptimisticCandidatesAreOrderedByDataThenByUnchokeHistory) {
    Settings->UploadSlots.store(0); // nothing gets unchoked: the lists show the order
    auto ids = Interested(5);
    const int data[] = {100, 300, 300, 300, 300};
    const int unchokedSecondsAgo[] = {0, 30, 50, -1, 10}; // -1: never
    for (int i = 0; i < 5; ++i) {
        Downloaded(ids[i], data[i]);
        if (unchokedSecondsAgo[i] >= 0)
            ids[i]->LastUnchoked = Start - std::chrono::seconds(unchokedSecondsAgo[i]);
    }
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->ExecuteReview(); }); // takes in the totals
    Now += std::chrono::seconds(1);
    OnLoop([&] { reviewer->ExecuteReview(); }); // nothing new: all optimistic candidates
    const auto& list = reviewer->OptimisticUnchokeCandidatePeers().Peers();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], ids[3]); // 300, never unchoked
    EXPECT_EQ(list[1], ids[4]); // 300, unchoked 10 s ago
    EXPECT_EQ(list[2], ids[1]); // 300, 30 s ago
    EXPECT_EQ(list[3], ids[2]); // 300, 50 s ago
    EXPECT_EQ(list[4], ids[0]); // 100
}

TEST_F(ChokeReviewerTest, CandidatesWeWantDataFromComeFirstThenTheFastest) {
    Settings->UploadSlots.store(0);
    auto ids = Interested(3);
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->ExecuteReview(); });
    Downloaded(ids[0], 1000);
    Downloaded(ids[1], 5000);
    Downloaded(ids[2], 3000);
    ids[2]->SetAmInterested(true);
    Now += std::chrono::seconds(10);
    OnLoop([&] { reviewer->ExecuteReview(); }); // choked peers that sent data are candidates
    const auto& list = reviewer->CandidatePeers().Peers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], ids[2]);
    EXPECT_EQ(list[1], ids[1]);
    EXPECT_EQ(list[2], ids[0]);
    EXPECT_DOUBLE_EQ(ids[1]->LastReviewDownloadRate, 500.0);
}

TEST_F(ChokeReviewerTest, AReviewUnchokesNoMoreThanItsBudgetAndChokesWhatTheSlotsMiss) {
    // The first review, with one slot, makes O the optimistic peer.
    Settings->UploadSlots.store(1);
    auto optimistic = Interested(1)[0];
    auto reviewer = MakeReviewer();
    OnLoop([&] { reviewer->ExecuteReview(); });
    ASSERT_EQ(reviewer->OptimisticPeer(), optimistic);

    // Then: three choked peers that sent a lot while choked, three unchoked
    // long ago that sent less; O is still new, so all four slots are dealt.
    Settings->UploadSlots.store(4);
    auto choked = Interested(3);
    auto unchoked = Interested(3);
    for (const auto& id : choked)
        Downloaded(id, 100000);
    for (const auto& id : unchoked) {
        UnchokedAt(id, Start - std::chrono::seconds(100));
        Downloaded(id, 1000);
    }
    Downloaded(optimistic, 1);
    Now += std::chrono::seconds(10);
    OnLoop([&] { reviewer->ExecuteReview(); });

    // Budget max(4 / 2, 4 - 4) = 2: two choked peers get a slot, the third is
    // passed over, the first unchoked one keeps the last slot, the rest are choked.
    EXPECT_FALSE(optimistic->AmChoking());
    EXPECT_EQ(Unchoked(choked), 2);
    EXPECT_EQ(Unchoked(unchoked), 1);
    EXPECT_EQ(Manager->UploadingTo(), 4);
}

TEST_F(ChokeReviewerTest, ChokingRejectsQueuedBlocksOutsideTheAllowedFastSet) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast peer" : "plain peer");
        auto id = Connect(fast);
        id->SetAmChoking(false);
        id->AmAllowedFastPieces = {2};
        id->SendQueue = {std::make_shared<PieceMessage>(1, 0, 16384), std::make_shared<HaveMessage>(0),
                         std::make_shared<PieceMessage>(2, 16384, 5000)};
        id->IsRequestingPiecesCount = 2;
        auto reviewer = MakeReviewer();
        OnLoop([&] { reviewer->Choke(id); });
        ASSERT_FALSE(id->SendQueue.empty());
        EXPECT_TRUE(std::dynamic_pointer_cast<ChokeMessage>(id->SendQueue[0]));
        if (fast) {
            ASSERT_EQ(id->SendQueue.size(), 4u);
            auto reject = std::dynamic_pointer_cast<RejectRequestMessage>(id->SendQueue[1]);
            ASSERT_TRUE(reject);
            EXPECT_EQ(reject->PieceIndex, 1);
            EXPECT_EQ(reject->RequestLength, 16384);
            EXPECT_TRUE(std::dynamic_pointer_cast<HaveMessage>(id->SendQueue[2]));
            EXPECT_TRUE(std::dynamic_pointer_cast<PieceMessage>(id->SendQueue[3])); // allowed fast: kept
            EXPECT_EQ(id->IsRequestingPiecesCount, 1);
        } else {
            ASSERT_EQ(id->SendQueue.size(), 2u);
            EXPECT_TRUE(std::dynamic_pointer_cast<HaveMessage>(id->SendQueue[1]));
            EXPECT_EQ(id->IsRequestingPiecesCount, 0);
        }
        // Choking a choked peer does nothing.
        const auto size = id->SendQueue.size();
        OnLoop([&] { reviewer->Choke(id); });
        EXPECT_EQ(id->SendQueue.size(), size);
    }
}

} // namespace
} // namespace Kelvane::Testing::Modes
