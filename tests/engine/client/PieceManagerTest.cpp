// Blocks through the piece manager to the disk and back: the requests it
// makes, the blocks it refuses, the hash of each finished piece, and the
// hash-fail count that ends a peer's connection at exactly five.
#include "tests/engine/client/support/ModeTestSupport.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/PieceManager.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/BufferManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Kelvane::Testing::Modes {
namespace {

using namespace std::chrono_literals;
using namespace Client::Messages;

// The registered torrent with one connected peer that has every piece and
// unchokes us.
struct PieceFixture : RegisteredTorrent {
    explicit PieceFixture(int peers = 1) : RegisteredTorrent(peers), Id(Ids[0]) {
        for (const auto& id : Ids) {
            id->BitField()->SetAll(true);
            id->SetIsChoking(false);
            id->SetAmInterested(true);
            id->SetMaxPendingRequests(64);
        }
    }

    // Answers every request the peer was sent, as a peer would, until the
    // picker asks for nothing more (or, with untilComplete, until every piece
    // is ours). The first copy of each piece listed arrives with one byte wrong.
    // Tops up the peer's requests and takes what was queued for it.
    std::vector<std::shared_ptr<RequestMessage>> TakeRequests(bool* complete = nullptr) {
        std::vector<std::shared_ptr<RequestMessage>> requests;
        OnLoop([&] {
            Manager->PieceManager()->AddPieceRequests(Id);
            for (const auto& message : Id->SendQueue) {
                if (auto request = std::dynamic_pointer_cast<RequestMessage>(message))
                    requests.push_back(request);
                else if (auto bundle = std::dynamic_pointer_cast<MessageBundle>(message))
                    for (const auto& member : bundle->Messages)
                        if (auto inner = std::dynamic_pointer_cast<RequestMessage>(member))
                            requests.push_back(inner);
            }
            Id->SendQueue.clear();
            if (complete)
                *complete = Manager->Bitfield()->AllTrue();
        });
        return requests;
    }

    void Download(std::vector<int> damagedOnce = {}, bool untilComplete = false) {
        for (int round = 0; round < 2000; ++round) {
            bool complete = false;
            const auto requests = TakeRequests(&complete);
            if (requests.empty()) {
                if (!untilComplete || complete)
                    return;
                std::this_thread::sleep_for(5ms); // a hash result is still on its way
                continue;
            }
            for (const auto& request : requests) {
                auto damaged = std::find(damagedOnce.begin(), damagedOnce.end(), request->PieceIndex);
                const bool damage = damaged != damagedOnce.end() && request->StartOffset == 0;
                if (damage)
                    damagedOnce.erase(damaged);
                Answer(*request, damage);
            }
        }
        FAIL() << "the download never ended";
    }

    void Answer(const RequestMessage& request, bool damage) {
        auto message =
            std::make_shared<PieceMessage>(request.PieceIndex, request.StartOffset, request.RequestLength);
        message->Data =
            Client::ClientEngine::BufferManager()->GetBuffer(static_cast<std::size_t>(request.RequestLength));
        const auto start = static_cast<std::size_t>(request.PieceIndex) * SmallTorrent::PieceLength +
                           static_cast<std::size_t>(request.StartOffset);
        std::copy_n(Small.Data.begin() + static_cast<std::ptrdiff_t>(start), request.RequestLength,
                    message->Data.Data());
        if (damage)
            message->Data.Data()[0] ^= 0xff;
        OnLoop([&] { Manager->PieceManager()->PieceDataReceived(Id, message); });
    }

    std::shared_ptr<PeerId> Id;
    Watchdog Guard{60s, "PieceManagerTest"};
};

class PieceManagerTest : public ::testing::Test, public PieceFixture {};

TEST_F(PieceManagerTest, ABadPieceIsCountedAgainstItsPeerAndFetchedAgain) {
    EventLog<Client::PieceHashedEventArgs> hashed(Manager->PieceHashed);
    Download({1}, true);
    const auto events = hashed.WaitFor(4);
    ASSERT_EQ(events.size(), 4u);
    OnLoop([] {}); // the work queued behind the results
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return !e.HashPassed(); }), 1);
    EXPECT_TRUE(Manager->Bitfield()->AllTrue());
    EXPECT_EQ(Manager->HashFails(), 1);
    EXPECT_EQ(Id->Peer->TotalHashFails, 1);
    EXPECT_EQ(Id->Peer->RepeatedHashFails, 0); // the good copy that followed brought it back down
    auto finished = Manager->FinishedPieces();
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::deque<int>{0, 1, 2}));
    EXPECT_TRUE(Manager->PieceManager()->UnhashedPieces()->AllFalse());
    EXPECT_EQ(Id->AmRequestingPiecesCount, 0);
    EXPECT_TRUE(Id->Connection);

    // What is on disk is the torrent, byte for byte.
    Platform::Task<> closed;
    OnLoop([&] { closed = Engine->DiskManager()->CloseFileStreams(Manager); });
    closed.Wait();
    std::ifstream file(Folder / "small.bin", std::ios::binary);
    std::vector<char> bytes(Small.Data.size() + 1);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(file.gcount(), static_cast<std::streamsize>(Small.Data.size()));
    EXPECT_TRUE(std::equal(Small.Data.begin(), Small.Data.end(), bytes.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(PieceManagerTest, BlocksThatWereNotRequestedOrAreShortAreDropped) {
    EventLog<Client::PieceHashedEventArgs> hashed(Manager->PieceHashed);
    struct Case {
        int Index;
        int Offset;
        int Length;
        std::size_t Bytes;
    };
    // Nothing was requested yet, and the last block claims more than it carries.
    const Case cases[] = {{0, 0, 16384, 16384}, {2, 0, 5000, 5000}, {0, 3, 16384, 16384}};
    for (const auto& c : cases) {
        auto message = std::make_shared<PieceMessage>(c.Index, c.Offset, c.Length);
        message->Data = Client::ClientEngine::BufferManager()->GetBuffer(c.Bytes);
        OnLoop([&] { Manager->PieceManager()->PieceDataReceived(Id, message); });
        EXPECT_FALSE(message->Data.Empty()); // not taken
    }
    OnLoop([&] { Manager->PieceManager()->AddPieceRequests(Id); });
    std::shared_ptr<RequestMessage> request;
    OnLoop([&] {
        for (const auto& message : Id->SendQueue)
            if (auto bundle = std::dynamic_pointer_cast<MessageBundle>(message); bundle && !request)
                request = std::dynamic_pointer_cast<RequestMessage>(bundle->Messages.front());
            else if (auto single = std::dynamic_pointer_cast<RequestMessage>(message); single && !request)
                request = single;
    });
    ASSERT_TRUE(request);
    auto shortBlock =
        std::make_shared<PieceMessage>(request->PieceIndex, request->StartOffset, request->RequestLength);
    shortBlock->Data = Client::ClientEngine::BufferManager()->GetBuffer(0);
    const int outstanding = Id->AmRequestingPiecesCount;
    OnLoop([&] { Manager->PieceManager()->PieceDataReceived(Id, shortBlock); });
    EXPECT_EQ(Id->AmRequestingPiecesCount, outstanding); // still owed
    EXPECT_TRUE(hashed.WaitFor(1, 0s).empty());
}

TEST_F(PieceManagerTest, EachAcceptedBlockWidensThePipelineUpToItsCeiling) {
    Id->SetMaxSupportedPendingRequests(2000);
    Id->SetMaxPendingRequests(2);
    Download();
    const int blocks = 2 * (SmallTorrent::PieceLength / 16384) + 1;
    ASSERT_LT(2 + blocks, PeerId::MinRequestCeiling);
    EXPECT_EQ(Id->MaxPendingRequests(), 2 + blocks);
}

TEST_F(PieceManagerTest, APipelineOneBelowThePeersReqqGrowsNoFurther) {
    Id->SetMaxSupportedPendingRequests(4);
    Id->SetMaxPendingRequests(3);
    Download();
    EXPECT_EQ(Id->MaxPendingRequests(), 3);
}

TEST_F(PieceManagerTest, ARejectedBlockIsAskedForAgainAtTheNextTopUp) {
    Id->SetMaxSupportedPendingRequests(2000);
    Id->SetMaxPendingRequests(8);
    const auto first = TakeRequests();
    ASSERT_GE(first.size(), 3u);
    const auto rejected = first[1];
    OnLoop([&] {
        Manager->PieceManager()->Picker()->CancelRequest(Id, rejected->PieceIndex, rejected->StartOffset,
                                                         rejected->RequestLength);
    });
    Answer(*first[0], false);
    const auto again = TakeRequests();
    ASSERT_FALSE(again.empty());
    const bool askedAgain = std::any_of(again.begin(), again.end(), [&](const auto& r) {
        return r->PieceIndex == rejected->PieceIndex && r->StartOffset == rejected->StartOffset;
    });
    EXPECT_TRUE(askedAgain);
}

TEST(PieceManagerHashFailTest, APeerIsClosedAndBannedOnceItsFailedPiecesReachFive) {
    struct Case {
        int FailsBefore;
        bool Damaged;
        int FailsAfter;
        bool Closed;
    };
    const Case cases[] = {
        {4, true, 5, true},  // the fifth failure
        {5, false, 5, true}, // a peer back at five is closed by the next piece it helps with
        {5, true, 6, true},  // past five, every failure closes it again
        {3, true, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fails before " + std::to_string(c.FailsBefore));
        PieceFixture fixture;
        // One piece only, so that one hash result decides.
        fixture.Id->BitField()->SetAll(false).Set(2, true);
        fixture.Id->Peer->TotalHashFails = c.FailsBefore;
        const auto connection = std::static_pointer_cast<FakeConnection>(fixture.Id->Connection);
        EventLog<Client::PieceHashedEventArgs> hashed(fixture.Manager->PieceHashed);
        fixture.Download(c.Damaged ? std::vector<int>{2} : std::vector<int>{});
        // A peer left open may fetch the piece again before Download ends;
        // the first result is the one that decides.
        const auto results = hashed.WaitFor(1);
        ASSERT_GE(results.size(), 1u);
        EXPECT_EQ(results.front().HashPassed(), !c.Damaged);
        OnLoop([] {});
        OnLoop([] {}); // the clean-up is queued behind the result
        EXPECT_EQ(fixture.Id->Peer->TotalHashFails, c.FailsAfter);
        EXPECT_EQ(connection->Disposed > 0, c.Closed);
        EXPECT_EQ(fixture.Id->Connection == nullptr, c.Closed);
        // A banned address stays out, even after the torrent forgets its other peers.
        OnLoop([&] { fixture.Manager->Peers().ClearKnownPeers(); });
        const auto again = std::make_shared<Client::Peer>("", fixture.Id->Peer->ConnectionUri);
        EXPECT_EQ(OnLoop([&] { return fixture.Manager->AddPeer(again); }), c.Closed ? 0 : 1);
    }
}

// The peer whose data made a piece fail is asked for it again only when no
// other peer has it: the piece goes to a peer that sent none of it first.
TEST(PieceManagerHashFailTest, AFailedPieceIsFetchedFromAnotherPeerFirst) {
    for (const bool otherHasIt : {true, false}) {
        SCOPED_TRACE(otherHasIt ? "another peer has the piece" : "only the sender has the piece");
        PieceFixture fixture(2);
        const auto sender = fixture.Ids[0];
        const auto other = fixture.Ids[1];
        sender->BitField()->SetAll(false).Set(2, true); // the last piece: one block
        other->BitField()->SetAll(false).Set(2, otherHasIt);
        const auto requestsOf = [&](const std::shared_ptr<PeerId>& id) {
            std::vector<std::shared_ptr<RequestMessage>> requests;
            OnLoop([&] {
                fixture.Manager->PieceManager()->AddPieceRequests(id);
                for (const auto& message : id->SendQueue)
                    if (auto bundle = std::dynamic_pointer_cast<MessageBundle>(message))
                        for (const auto& member : bundle->Messages)
                            requests.push_back(std::static_pointer_cast<RequestMessage>(member));
                id->SendQueue.clear();
            });
            return requests;
        };
        const auto piecesOf = [](const std::vector<std::shared_ptr<RequestMessage>>& requests) {
            std::vector<int> pieces;
            for (const auto& request : requests)
                pieces.push_back(request->PieceIndex);
            return pieces;
        };

        EventLog<Client::PieceHashedEventArgs> hashed(fixture.Manager->PieceHashed);
        const auto first = requestsOf(sender);
        ASSERT_EQ(piecesOf(first), std::vector<int>{2});
        fixture.Answer(*first.front(), true); // a bad copy
        const auto results = hashed.WaitFor(1);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results.front().HashPassed());
        OnLoop([] {}); // the work queued behind the result

        EXPECT_EQ(piecesOf(requestsOf(sender)), otherHasIt ? std::vector<int>{} : std::vector<int>{2});
        EXPECT_EQ(piecesOf(requestsOf(other)), otherHasIt ? std::vector<int>{2} : std::vector<int>{});
    }
}

} // namespace
} // namespace Kelvane::Testing::Modes
