// The mode base as a peer sees it: which requests are served, rejected or
// cost the connection, the dispatch refusals, cancels, Have handling, the
// opening bundle and the per-tick upkeep that needs no network.
#include "tests/engine/client/support/ModeTestSupport.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/messages/AllowedFastMessage.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/HaveAllMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/HaveNoneMessage.hpp"
#include "engine/client/messages/InterestedMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/NotInterestedMessage.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/SuggestPieceMessage.hpp"
#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/common/Exceptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace Kelvane::Testing::Modes {
namespace {

using namespace Client::Messages;
using Client::DownloadMode;
using Common::MessageException;

// The last piece is shorter than the others. The request cases fix its length at 5000 bytes: a
// request for 0 to 5000 is served, and one for 4000 + 1001 = 5001 is refused.
constexpr int Last = SmallTorrent::PieceCount - 1;

// Drives a DownloadMode directly, with peers made by the fixture. The mode is not installed in the
// manager here, so the manager stays Stopped while the tests feed messages to the mode, run ticks
// and look at what was queued for each peer.
class ModeTest : public ::testing::Test, public ManagerFixture {
protected:
    ModeTest() {
        OnLoop([this] { Mode = std::make_shared<DownloadMode>(Manager); });
    }

    // The handler's own failure, as the connection manager sees it on the loop.
    void Handle(const std::shared_ptr<PeerId>& id, std::shared_ptr<PeerMessage> message) {
        // An exception must not escape into the loop, so it is caught there, carried out and
        // thrown again on the test's thread. That lets the tests wrap Handle in EXPECT_THROW or a
        // plain try block. It relies on OnLoop returning only after the lambda has run.
        std::exception_ptr failure;
        OnLoop([&] {
            try {
                Mode->HandleMessage(id, message);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure)
            std::rethrow_exception(failure);
    }

    std::shared_ptr<DownloadMode> Mode;
};

// --- Requests from peers ---

enum class Outcome { Served, Rejected, Closed, Ignored };

// One request and the reaction it must get. Served and Rejected each queue one reply, Closed means
// the handler threw a MessageException, and Ignored means neither a reply nor an exception.
struct RequestCase {
    const char* What;
    int Index;
    int Offset;
    int Length;
    bool Fast;
    bool Choked;
    Outcome Expected;
};

constexpr int P = SmallTorrent::PieceLength;

// A bad request closes the connection of a peer without the fast extension, while a fast peer gets
// a reject. While choked, the former is ignored and the latter is rejected unless the piece is in
// its allowed-fast set. In the overflow case 0x7fffff00 + 16384 = 2147499776, which is beyond the
// largest 32-bit int, so a plain int sum could wrap to a negative number and seem to lie inside
// the piece.
const RequestCase RequestCases[] = {
    {"a block of a piece we have", 0, 0, 16384, false, false, Outcome::Served},
    {"the largest block allowed", 0, 0, 65600, false, false, Outcome::Served},
    {"a small block of an inner piece", 0, 0, 100, false, false, Outcome::Served},
    {"a small block of the last piece", Last, 0, 100, false, false, Outcome::Served},
    {"the whole short last piece", Last, 0, 5000, false, false, Outcome::Served},
    {"one byte more than allowed", 0, 0, 65601, false, false, Outcome::Closed},
    {"one byte more than allowed, fast peer", 0, 0, 65601, true, false, Outcome::Rejected},
    {"more than allowed in the last piece", Last, 0, 65601, false, false, Outcome::Closed},
    {"an empty block", 0, 0, 0, false, false, Outcome::Closed},
    {"a negative length", 0, 0, -16384, true, false, Outcome::Rejected},
    {"a negative offset", 0, -1, 16384, false, false, Outcome::Closed},
    {"a block past the end of its piece", 0, P - 100, 16384, false, false, Outcome::Closed},
    {"a block ending on the end of its piece", 0, P - 16384, 16384, false, false, Outcome::Served},
    {"a block past the end of the last piece", Last, 4000, 1001, true, false, Outcome::Rejected},
    {"an offset that overflows with its length", 0, 0x7fffff00, 16384, false, false, Outcome::Closed},
    {"a negative index", -1, 0, 16384, false, false, Outcome::Closed},
    {"the index after the last piece", SmallTorrent::PieceCount, 0, 16384, true, false, Outcome::Rejected},
    {"a piece we do not have", 1, 0, 16384, false, false, Outcome::Closed},
    {"a piece we do not have, fast peer", 1, 0, 16384, true, false, Outcome::Rejected},
    {"choked, no fast extension", 0, 0, 16384, false, true, Outcome::Ignored},
    {"choked fast peer, not allowed fast", 0, 0, 16384, true, true, Outcome::Rejected},
    {"choked fast peer, allowed fast piece", Last, 0, 5000, true, true, Outcome::Served},
};

TEST_F(ModeTest, RequestsAreServedOnlyWithinPiecesWeHave) {
    // Piece 1 is left out on purpose; it is the missing piece in the two cases that ask for one we
    // do not have.
    Ours().Set(0, true).Set(Last, true);
    for (const auto& c : RequestCases) {
        SCOPED_TRACE(c.What);
        // Every case gets a fresh peer, so queues and counters start empty and one case cannot
        // affect the next.
        auto id = Connect(c.Fast);
        id->SetAmChoking(c.Choked);
        // Set for every peer, though it makes a difference only for a choked fast one: it may
        // still fetch the last piece, but not piece 0.
        id->AmAllowedFastPieces = {Last};
        bool closed = false;
        OnLoop([&] {
            try {
                Mode->HandleMessage(id, std::make_shared<RequestMessage>(c.Index, c.Offset, c.Length));
            } catch (const MessageException&) {
                // Only a MessageException counts as closing the connection. Any other exception is
                // not caught here and so is not mistaken for a proper refusal.
                closed = true;
            }
        });
        const auto pieces = Queued<PieceMessage>(*id);
        const auto rejects = Queued<RejectRequestMessage>(*id);
        EXPECT_EQ(closed, c.Expected == Outcome::Closed);
        EXPECT_EQ(pieces.size(), c.Expected == Outcome::Served ? 1u : 0u);
        EXPECT_EQ(rejects.size(), c.Expected == Outcome::Rejected ? 1u : 0u);
        // The counter must move together with the queue: one queued block adds one, and a refused
        // or ignored request leaves it at 0.
        EXPECT_EQ(id->IsRequestingPiecesCount, c.Expected == Outcome::Served ? 1 : 0);
        if (!pieces.empty()) {
            EXPECT_EQ(pieces[0]->PieceIndex, c.Index);
            EXPECT_EQ(pieces[0]->StartOffset, c.Offset);
            EXPECT_EQ(pieces[0]->RequestLength, c.Length);
            EXPECT_TRUE(pieces[0]->Data.Empty()); // read from disk only when it is sent
        }
        if (!rejects.empty()) {
            EXPECT_EQ(rejects[0]->PieceIndex, c.Index);
            EXPECT_EQ(rejects[0]->StartOffset, c.Offset);
            EXPECT_EQ(rejects[0]->RequestLength, c.Length);
        }
        // Handling a request queues a block without starting a disk read, whatever the outcome.
        EXPECT_TRUE(id->PieceReads.empty());
    }
    // A peer's request never touches the torrent's own state.
    EXPECT_EQ(Manager->State(), Common::TorrentState::Stopped);
    EXPECT_FALSE(Manager->Error().has_value());
}

TEST_F(ModeTest, TheIllegalRequestTextNamesTheLength) {
    Ours().Set(0, true);
    auto id = Connect();
    // The peer is unchoked and has no fast extension, so the request gets as far as the length
    // check and ends in an exception instead of being ignored or rejected. The length is one byte
    // above the limit of 65600.
    id->SetAmChoking(false);
    try {
        Handle(id, std::make_shared<RequestMessage>(0, 0, 65601));
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Illegal piece request received. Peer requested 65601 byte"),
                  std::string::npos)
            << e.what();
    }
}

// --- Dispatch ---

TEST_F(ModeTest, MessagesThePeerDidNotNegotiateEndTheConnection) {
    struct Case {
        std::shared_ptr<PeerMessage> Message;
        bool Fast;
        bool Extended;
        const char* Text;
    };
    // The first three messages need the fast extension and the fourth needs extension messages;
    // each case leaves the other capability on, so just the missing one can be the cause. A
    // MessageBundle is refused even with both on, because it is a container for sending and not
    // something a peer may send.
    const Case cases[] = {
        {std::make_shared<HaveAllMessage>(), false, true, "Peer shouldn't support fast peer messages"},
        {std::make_shared<RejectRequestMessage>(0, 0, 16384), false, true,
         "Peer shouldn't support fast peer messages"},
        {std::make_shared<SuggestPieceMessage>(0), false, true, "Peer shouldn't support fast peer messages"},
        {std::make_shared<PeerExchangeMessage>(), true, false, "Peer shouldn't support extension messages"},
        {std::make_shared<MessageBundle>(), true, true, "Unsupported message found: MessageBundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto id = Connect(c.Fast);
        id->SetSupportsLTMessages(c.Extended);
        // Any standard exception is accepted at this point and the text decides, so a failure for
        // some other reason does not pass.
        try {
            Handle(id, c.Message);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
        }
    }
    // The extended handshake itself is always taken.
    auto id = Connect();
    auto handshake = std::make_shared<ExtendedHandshakeMessage>();
    // The lowest useful value: it must be stored as given. The floor of two pending requests is
    // applied later, by the tick.
    handshake->MaxRequests = 1;
    EXPECT_NO_THROW(Handle(id, handshake));
    EXPECT_EQ(id->MaxSupportedPendingRequests(), 1);
}

// --- Cancel, Have, hints ---

TEST_F(ModeTest, CancelDropsOnlyTheMatchingQueuedBlock) {
    auto id = Connect();
    for (int offset : {0, 16384, 32768})
        id->SendQueue.push_back(std::make_shared<PieceMessage>(0, offset, 16384));
    // The blocks were put into the queue directly and not through requests, so the counter has to
    // be set by hand to agree with them.
    id->IsRequestingPiecesCount = 3;
    // Aims at the middle block, which shows that its neighbours stay and keep their order.
    Handle(id, std::make_shared<CancelMessage>(0, 16384, 16384));
    const auto left = Queued<PieceMessage>(*id);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->StartOffset, 0);
    EXPECT_EQ(left[1]->StartOffset, 32768);
    EXPECT_EQ(id->IsRequestingPiecesCount, 2);
    // A cancel that matches nothing changes nothing.
    Handle(id, std::make_shared<CancelMessage>(0, 16384, 100));
    // The queue now holds the blocks at 0 and 32768, so there is nothing left at 16384 to drop.
    // The counter must stay as well; lowering it for an unmatched cancel would make it disagree
    // with the queue.
    EXPECT_EQ(id->SendQueue.size(), 2u);
    EXPECT_EQ(id->IsRequestingPiecesCount, 2);
}

TEST_F(ModeTest, HaveOfAPieceWeLackMakesUsInterested) {
    Ours().Set(0, true);
    auto id = Connect();
    // We already have piece 0, so a peer that offers it gives us no reason to be interested.
    Handle(id, std::make_shared<HaveMessage>(0));
    EXPECT_FALSE(id->AmInterested());
    // Piece 1 is missing here, so this Have turns interest on and queues a single Interested
    // message.
    Handle(id, std::make_shared<HaveMessage>(1));
    EXPECT_TRUE(id->AmInterested());
    EXPECT_EQ(Queued<InterestedMessage>(*id).size(), 1u);
    EXPECT_EQ(id->HaveMessagesReceived, 2);
    EXPECT_FALSE(id->Peer->IsSeeder);
    // The torrent has three pieces and the peer has now announced 0, 1 and 2, so this Have
    // completes its bitfield and makes it a seeder.
    Handle(id, std::make_shared<HaveMessage>(Last));
    EXPECT_TRUE(id->Peer->IsSeeder);
    EXPECT_EQ(Queued<InterestedMessage>(*id).size(), 1u); // shown once

    // -1 and 3 are the nearest indices outside the range 0 to 2. They raise an out-of-range
    // exception and not the MessageException that bad requests cause.
    for (int index : {-1, SmallTorrent::PieceCount})
        EXPECT_THROW(Handle(id, std::make_shared<HaveMessage>(index)), Platform::ArgumentOutOfRangeException);
}

TEST_F(ModeTest, HaveAllAndHaveNoneSetThePeersPieces) {
    // The peer must have the fast extension, because these two messages are refused without it.
    auto id = Connect(true);
    Handle(id, std::make_shared<HaveAllMessage>());
    EXPECT_TRUE(id->BitField()->AllTrue());
    EXPECT_TRUE(id->Peer->IsSeeder);
    EXPECT_TRUE(id->AmInterested());
    // HaveNone has to undo everything HaveAll set: the bits, the seeder mark and our interest,
    // which has no ground left once the peer offers nothing.
    Handle(id, std::make_shared<HaveNoneMessage>());
    EXPECT_TRUE(id->BitField()->AllFalse());
    EXPECT_FALSE(id->Peer->IsSeeder);
    EXPECT_FALSE(id->AmInterested());
}

TEST_F(ModeTest, ABitfieldOfTheWrongLengthIsRefused) {
    auto id = Connect();
    // Four bits for a torrent of three pieces. The refusal must leave the peer usable, since the
    // same one then sends a bitfield of the right length.
    auto message = std::make_shared<BitfieldMessage>(SmallTorrent::PieceCount + 1);
    EXPECT_THROW(Handle(id, message), MessageException);
    auto good = std::make_shared<BitfieldMessage>(SmallTorrent::PieceCount);
    good->BitField->Set(1, true);
    Handle(id, good);
    EXPECT_TRUE(id->BitField()->Get(1));
    EXPECT_TRUE(id->AmInterested());
}

TEST_F(ModeTest, HintsFromAPeerAreKeptOnceAndBounded) {
    Ours().Set(0, true);
    auto id = Connect(true);
    // The list mixes a repeat within a round (1), a piece we have (0) and two indices out of range
    // (-5 and 99). Three rounds repeat the lot, yet 1 and 2 are each kept once, in the order they
    // first came.
    for (int round = 0; round < 3; ++round)
        for (int index : {1, 2, 1, 0, -5, 99})
            Handle(id, std::make_shared<AllowedFastMessage>(index));
    // Ours (0) and indices outside the torrent are not fetchable.
    EXPECT_EQ(id->IsAllowedFastPieces, (std::vector<int>{1, 2}));

    // The thousand indices all differ, so dropping duplicates could not keep this list short; a
    // limit on its size is needed against a peer that keeps sending hints.
    for (int i = 0; i < 1000; ++i)
        Handle(id, std::make_shared<SuggestPieceMessage>(i));
    EXPECT_EQ(id->SuggestedPieces.size(), Client::Mode::MaxHintedPieces);
}

// --- Greeting and upkeep ---

TEST_F(ModeTest, TheOpeningBundleIsBitfieldThenExtendedHandshakeThenAllowedFast) {
    // Have lists the pieces we own before greeting, and Expected lists the kinds of message in the
    // bundle, in order.
    struct Case {
        bool Fast;
        bool Extended;
        std::vector<int> Have;
        std::vector<std::string> Expected;
    };
    // A fast peer gets HaveNone for no pieces, HaveAll for all three and a Bitfield for anything
    // between. A peer without the extension gets a Bitfield even when it is empty or full, and no
    // AllowedFast. The extended handshake depends only on the peer supporting extension messages.
    const Case cases[] = {
        {true, true, {}, {"HaveNone", "Extended", "AllowedFast", "AllowedFast"}},
        {true, false, {0, 1, 2}, {"HaveAll", "AllowedFast", "AllowedFast"}},
        {true, true, {1}, {"Bitfield", "Extended", "AllowedFast", "AllowedFast"}},
        {false, true, {}, {"Bitfield", "Extended"}},
        {false, false, {0, 1, 2}, {"Bitfield"}},
    };
    for (const auto& c : cases) {
        // Our bitfield is shared by the cases, so it is cleared before the pieces of this one are
        // set.
        Ours().SetAll(false);
        for (int index : c.Have)
            Ours().Set(index, true);
        auto id = Connect(c.Fast);
        id->SetSupportsLTMessages(c.Extended);
        // Two entries here explain the two AllowedFast messages expected for fast peers: one
        // message is sent for each piece in the set.
        id->AmAllowedFastPieces = {2, 0};
        OnLoop([&] { Mode->HandlePeerConnected(id, Client::Direction::Outgoing); });
        // The whole greeting has to be a single queue entry, so nothing can slip in between its
        // messages.
        ASSERT_EQ(id->SendQueue.size(), 1u);
        const auto bundle = std::dynamic_pointer_cast<MessageBundle>(id->SendQueue.front());
        ASSERT_TRUE(bundle);
        std::vector<std::string> kinds;
        // Reduces each message to a short name so that kind and order can be compared at once. An
        // unforeseen message becomes "?", which makes the comparison fail instead of going unseen.
        for (const auto& message : bundle->Messages) {
            if (std::dynamic_pointer_cast<HaveNoneMessage>(message))
                kinds.push_back("HaveNone");
            else if (std::dynamic_pointer_cast<HaveAllMessage>(message))
                kinds.push_back("HaveAll");
            else if (std::dynamic_pointer_cast<BitfieldMessage>(message))
                kinds.push_back("Bitfield");
            else if (std::dynamic_pointer_cast<ExtendedHandshakeMessage>(message))
                kinds.push_back("Extended");
            else if (auto fast = std::dynamic_pointer_cast<AllowedFastMessage>(message))
                kinds.push_back("AllowedFast");
            else
                kinds.push_back("?");
        }
        EXPECT_EQ(kinds, c.Expected);
    }
}

// Needs a started engine with a real listener, as the port in the handshake has to be the one
// actually bound. That is why it uses RegisteredTorrent and not the fixture.
TEST(ModeGreetingTest, TheExtendedHandshakeGivesTheBoundPortAndTheClientsNameAndVersion) {
    RegisteredTorrent torrent(1);
    torrent.Engine->Start(); // listens on a port the system chooses
    // Since the system chooses the port, the number can be read only once the listener is
    // listening.
    ASSERT_TRUE(WaitUntil([&] {
        return torrent.Engine->Listener()->Status() == Client::Connections::ListenerStatus::Listening;
    }));
    const int port = torrent.Engine->Listener()->EndPoint().Port;
    ASSERT_GT(port, 0);
    auto id = torrent.Ids[0];
    // Without this flag the greeting would leave the extended handshake out and there would be
    // nothing to find.
    id->SetSupportsLTMessages(true);
    OnLoop([&] {
        torrent.Manager->SetMode(std::make_shared<DownloadMode>(torrent.Manager));
        torrent.Manager->Mode()->HandlePeerConnected(id, Client::Direction::Outgoing);
    });
    std::shared_ptr<ExtendedHandshakeMessage> handshake;
    // The queue belongs to a live connection and is therefore read on the loop, like everything
    // else that touches it. The handshake sits inside a bundle, hence the nested search.
    OnLoop([&] {
        for (const auto& queued : id->SendQueue)
            if (auto bundle = std::dynamic_pointer_cast<MessageBundle>(queued))
                for (const auto& message : bundle->Messages)
                    if (auto found = std::dynamic_pointer_cast<ExtendedHandshakeMessage>(message))
                        handshake = found;
    });
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->LocalPort, port);
    // rfind with position 0 can match only at the very start, so a result of 0 means the version
    // begins with this text. The next check asks for something after it, so an empty version
    // number does not pass.
    EXPECT_EQ(handshake->Version.rfind("Halvorn Orrindale ", 0), 0u) << handshake->Version;
    EXPECT_GT(handshake->Version.size(), std::string("Halvorn Orrindale ").size());
}

TEST_F(ModeTest, TheTickKeepsEachPipelineWithinWhatItsPeerSupportsAndDelivers) {
    struct Case {
        int Supported;
        int Current;   // the pipeline before the tick
        int Delivered; // blocks accepted since the previous tick
        int Expected;
    };
    // The ceiling: the peer's reqq less one, and four times the blocks of the tick
    // (two seconds of them), at least PeerId::MinRequestCeiling; never below 2.
    const int min = PeerId::MinRequestCeiling;
    // Worked through: 50 supported gives 49, which lowers 300 but does not raise 2. With 2000
    // supported, 100 delivered blocks give a ceiling of 400, so 300 stays and 1000 drops to 400;
    // with none delivered the minimum applies. A peer that supports 1 would get 0, which is lifted
    // to 2.
    const Case cases[] = {
        {50, 2, 0, 2},         {50, 300, 0, 49},       {2000, 300, 0, min},
        {2000, 300, 100, 300}, {2000, 1000, 100, 400}, {1, 2, 0, 2},
    };
    std::vector<std::shared_ptr<PeerId>> ids;
    for (const auto& c : cases) {
        auto id = Connect();
        id->SetMaxSupportedPendingRequests(c.Supported);
        for (int i = 0; i < c.Delivered; ++i)
            id->BlockDelivered();
        id->SetMaxPendingRequests(c.Current);
        // Keeps the peer from counting as silent, which the same tick also checks.
        id->LastMessageReceived = PeerId::Clock::now();
        ids.push_back(id);
    }
    // A single tick handles the six peers together, so the case also shows that each gets a
    // ceiling from its own numbers.
    OnLoop([&] { Mode->Tick(1); });
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i]->MaxPendingRequests(), cases[i].Expected) << "case " << i;
}

TEST_F(ModeTest, FinishedPiecesAreAnnouncedInOneBundlePerPeer) {
    auto lacking = Connect();
    auto having = Connect(false, {1});
    having->SetAmInterested(true);
    auto closed = Connect();
    // A null connection marks a peer that is already closed but still listed. It must be passed
    // over, and nothing may be queued for it.
    closed->Connection = nullptr;
    Ours().Set(1, true).Set(2, true);
    Manager->FinishedPieces().assign({1, 2});
    OnLoop([&] { Mode->SendHaveMessagesToAll(); });
    // The list has to be emptied after the announcement, or the next round would send the same
    // Haves again.
    EXPECT_TRUE(Manager->FinishedPieces().empty());
    EXPECT_TRUE(closed->SendQueue.empty());
    // A peer whose only piece we now have as well is no longer interesting.
    EXPECT_FALSE(having->AmInterested());
    EXPECT_EQ(Queued<NotInterestedMessage>(*having).size(), 1u);
    // This peer has no pieces and we were not interested in it before, so there is no change to
    // report.
    EXPECT_TRUE(Queued<NotInterestedMessage>(*lacking).empty());
    for (const auto& id : {lacking, having}) {
        const auto bundles = Queued<MessageBundle>(*id);
        ASSERT_EQ(bundles.size(), 1u);
        const auto& bundle = bundles[0];
        std::vector<int> indices;
        for (const auto& message : bundle->Messages)
            indices.push_back(std::dynamic_pointer_cast<HaveMessage>(message)->PieceIndex);
        EXPECT_EQ(indices, (std::vector<int>{1, 2})); // redundant Haves are sent unless suppressed
    }
}

TEST_F(ModeTest, ASilentConnectionGetsAKeepAlive) {
    auto quiet = Connect();
    auto recent = Connect();
    const auto now = PeerId::Clock::now();
    // 91 seconds without sending calls for a keep-alive and 60 do not, so the limit lies between
    // them.
    quiet->LastMessageSent = now - std::chrono::seconds(91);
    recent->LastMessageSent = now - std::chrono::seconds(60);
    // Both peers have just been heard from, so the tick's check for silent peers stays out of this
    // test.
    quiet->LastMessageReceived = recent->LastMessageReceived = now;
    OnLoop([&] { Mode->Tick(1); });
    EXPECT_EQ(Queued<KeepAliveMessage>(*quiet).size(), 1u);
    EXPECT_TRUE(Queued<KeepAliveMessage>(*recent).empty());
}

// --- Upkeep that closes peers (through the real connection manager) ---

class ModeUpkeepTest : public ::testing::Test {
protected:
    // Turns the logged disconnects into one reason per peer, in the order of ids, so a test can
    // compare the whole outcome at once. A peer without an event keeps an empty string. When no
    // event is expected the wait is zero; otherwise it lasts up to 10 seconds.
    std::vector<std::string> Reasons(EventLog<Client::PeerConnectionEventArgs>& log, std::size_t count,
                                     const std::vector<std::shared_ptr<PeerId>>& ids) {
        const auto events = log.WaitFor(count, std::chrono::seconds(count == 0 ? 0 : 10));
        std::vector<std::string> reasons(ids.size());
        for (const auto& event : events)
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (event.PeerID() == ids[i])
                    reasons[i] = event.Message();
        return reasons;
    }
    // A member of the fixture, so each test gets its own 60 seconds: googletest builds a new
    // fixture object for every test.
    Watchdog Guard{std::chrono::seconds(60), "ModeUpkeepTest"};
};

TEST_F(ModeUpkeepTest, SilentPeersAreClosed) {
    RegisteredTorrent torrent(3);
    auto& ids = torrent.Ids;
    // Subscribed before the tick that closes the peers, so no event can be missed.
    EventLog<Client::PeerConnectionEventArgs> closed(torrent.Manager->PeerDisconnected);
    OnLoop([&] {
        torrent.Manager->SetMode(std::make_shared<DownloadMode>(torrent.Manager));
        const auto now = PeerId::Clock::now();
        // The first two peers have been silent equally long; only the first owes us blocks. So 60
        // seconds is too long for a peer with open requests and acceptable for one without, while
        // 181 seconds ends the connection in either case.
        ids[0]->LastMessageReceived = now - std::chrono::seconds(60);
        ids[0]->AmRequestingPiecesCount = 1; // owes us blocks
        ids[1]->LastMessageReceived = now - std::chrono::seconds(60);
        ids[2]->LastMessageReceived = now - std::chrono::seconds(181);
        torrent.Manager->Mode()->Tick(1);
    });
    const auto reasons = Reasons(closed, 2, ids);
    EXPECT_EQ(reasons, (std::vector<std::string>{"Didn't send pieces", "", "Inactivity"}));
    EXPECT_TRUE(ids[1]->Connection);
}

TEST_F(ModeUpkeepTest, AtTheConnectionLimitOneIdlePeerMakesRoom) {
    for (const bool checkOn : {true, false}) {
        SCOPED_TRACE(checkOn ? "check on" : "check off");
        RegisteredTorrent torrent(3);
        auto& ids = torrent.Ids;
        // The limit equals the number of connected peers, so the torrent is full and has a reason
        // to give up an idle one.
        torrent.Settings->MaxConnections.store(3);
        // An inactivity time of zero turns the check off, and then nobody may be closed although
        // the rest of the setup is the same.
        if (!checkOn)
            torrent.Settings->InactivityTime.store(std::chrono::milliseconds(0));
        EventLog<Client::PeerConnectionEventArgs> closed(torrent.Manager->PeerDisconnected);
        OnLoop([&] {
            torrent.Manager->SetMode(std::make_shared<DownloadMode>(torrent.Manager));
            // Used both as the connect time of every peer and as the last run of the check, so the
            // peers are old enough to count as idle and the check itself is due in this tick.
            const auto longAgo = PeerId::Clock::now() - std::chrono::minutes(11);
            // An idle peer we want data from comes first; the idle one we do
            // not want anything from is the one to go.
            ids[0]->SetAmInterested(true);
            for (const auto& id : ids)
                id->WhenConnected = longAgo;
            ids[2]->Monitor->BytesReceived(100, Client::TransferType::Data); // not idle
            torrent.Manager->InactivePeers().LastRun = longAgo;
            torrent.Manager->Mode()->Tick(1);
        });
        const auto reasons = Reasons(closed, checkOn ? 1 : 0, ids);
        if (checkOn) {
            EXPECT_EQ(reasons, (std::vector<std::string>{"", "Marked as inactive", ""}));
            // The closed peer's address is remembered, under the same ConnectionUri by which the
            // peer is known.
            EXPECT_TRUE(torrent.Manager->InactivePeers().Contains(ids[1]->Peer->ConnectionUri));
        } else {
            EXPECT_EQ(reasons, (std::vector<std::string>{"", "", ""}));
            EXPECT_TRUE(torrent.Manager->InactivePeers().Uris.empty());
        }
    }
}

} // namespace
} // namespace Kelvane::Testing::Modes
