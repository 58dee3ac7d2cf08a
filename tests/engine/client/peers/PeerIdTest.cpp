/*
 * Checks the state kept for one peer connection and the lists that sort known peers by how they
 * stand. The connection tests wrap a peer in a PeerId without a torrent, so no message goes out:
 * the send queue can be inspected at rest, and block deliveries and ticks are fed in by hand. The
 * list tests fill the vectors of PeerManager directly, call one method and compare what stayed,
 * moved or vanished. Times are passed in as values, so back-off is tested without waiting.
 */
#include "engine/client/peers/PeerId.hpp"

#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/common/BitField.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Kelvane::Client::Peer;
using Kelvane::Client::PeerId;
using Kelvane::Client::PeerManager;
using Kelvane::Platform::Uri;
namespace Messages = Kelvane::Client::Messages;

namespace {

// The id is left empty by default, which makes two peers from this helper compare equal when their
// hosts match, whatever their ports.
std::shared_ptr<Peer> MakePeer(const std::string& uri, const std::string& id = "") {
    return std::make_shared<Peer>(id, Uri::Parse(uri));
}

} // namespace

TEST(PeerIdTest, NewConnectionStartsChokedBothWaysWithAShortPipeline) {
    PeerId id(MakePeer("tcp://10.0.0.1:6881"), nullptr);
    EXPECT_TRUE(id.AmChoking());
    EXPECT_TRUE(id.IsChoking());
    EXPECT_FALSE(id.AmInterested());
    EXPECT_FALSE(id.IsInterested());
    EXPECT_EQ(id.MaxPendingRequests(), 2);
    EXPECT_EQ(id.MaxSupportedPendingRequests(), 50);
    EXPECT_TRUE(id.SendQueue.empty());
    EXPECT_FALSE(id.ProcessingQueue());
    EXPECT_FALSE(id.IsConnected());
    EXPECT_EQ(id.BitField(), nullptr); // no torrent, no piece count
    ASSERT_NE(id.Monitor, nullptr);
    // The cast gives null for any other class, so these two checks pin down the concrete cipher
    // object installed on each side, not just that one is present.
    EXPECT_NE(std::dynamic_pointer_cast<Kelvane::Client::Encryption::PlainTextEncryption>(id.Encryptor),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Kelvane::Client::Encryption::PlainTextEncryption>(id.Decryptor),
              nullptr);
    EXPECT_EQ(id.LastMessageReceived, id.LastBlockReceived);

    EXPECT_THROW(PeerId(nullptr, nullptr), Kelvane::Platform::ArgumentNullException);
}

// Each step: blocks delivered, then (optionally) a tick; the depth after it.
TEST(PeerIdTest, ThePipelineGrowsWithEachBlockUpToWhatThePeerSupportsAndDelivers) {
    struct Step {
        int Blocks;
        bool Tick;
        int Expected;
    };
    struct Case {
        const char* Name;
        int Supported;
        std::vector<Step> Steps;
    };
    // The rows below rely on this value being at least 64: after the first tick the depth stands
    // at it, and 736 more blocks must reach 800.
    const int min = PeerId::MinRequestCeiling;
    // Delivery per tick times four gives the ceiling: 200 blocks in a tick allow 800. In the stall
    // row the 736-block tick lifts the ceiling to 2944, and the first quiet tick keeps it. The
    // next ones halve it to 1472, 736 and 368. The depth is still 800 at 1472 and only follows
    // once the ceiling drops beneath it.
    const Case cases[] = {
        // One more per block, so a full pipeline doubles every round trip.
        {"grows by one per block", 2000, {{1, false, 3}, {5, false, 8}}},
        {"stops one below the peer's reqq", 10, {{20, false, 9}, {0, true, 9}}},
        {"a reqq of 1 still leaves 2", 1, {{0, true, 2}, {5, false, 2}}},
        // Before a tick has measured the peer: the first ceiling.
        {"stops at the first ceiling", 2000, {{200, false, min}}},
        // A tick lets it reach two seconds (four ticks) of the delivery.
        {"the delivery raises the ceiling", 2000, {{200, true, min}, {1000, false, 800}}},
        {"reqq still bounds it", 500, {{200, true, min}, {1000, false, 499}}},
        // The busier of two ticks counts: a pulse every other tick keeps it.
        {"a quiet tick after a busy one", 2000, {{200, true, min}, {736, true, 800}, {0, true, 800}}},
        // Two quiet ticks: the ceiling halves, and the pipeline with it.
        {"a stall halves it per tick",
         2000,
         {{200, true, min},
          {736, true, 800},
          {0, true, 800},
          {0, true, 800},
          {0, true, 736},
          {0, true, 368}}},
        {"never below the first ceiling",
         2000,
         {{100, true, min},
          {0, true, min},
          {0, true, min},
          {0, true, min},
          {0, true, min},
          {100, false, min}}},
    };
    for (const auto& c : cases) {
        // A new connection for each row, so every row starts from a depth of 2 and with no
        // delivery measured.
        PeerId id(MakePeer("tcp://10.0.0.1:6881"), nullptr);
        id.SetMaxSupportedPendingRequests(c.Supported);
        int step = 0;
        for (const auto& s : c.Steps) {
            for (int i = 0; i < s.Blocks; ++i)
                id.BlockDelivered();
            if (s.Tick)
                id.SizePipeline();
            EXPECT_EQ(id.MaxPendingRequests(), s.Expected) << c.Name << ", step " << step;
            ++step;
        }
    }
}

// The bit field, once there is one, overrules the flag on the peer: that flag stays true below,
// yet an empty field makes the answer false.
TEST(PeerIdTest, SeederFromTheBitFieldElseFromThePeer) {
    auto peer = MakePeer("http://seed.example/file");
    PeerId id(peer, nullptr);
    EXPECT_FALSE(id.IsSeeder());
    peer->IsSeeder = true; // a web seed has no bit field of its own
    EXPECT_TRUE(id.IsSeeder());

    auto bits = std::make_shared<Kelvane::Common::BitField>(3);
    id.SetBitField(bits);
    EXPECT_FALSE(id.IsSeeder());
    // The field is changed through the test's own pointer after it was handed over, so the
    // connection has to look at the shared object each time and not remember an earlier answer.
    bits->SetAll(true);
    EXPECT_TRUE(id.IsSeeder());
}

// Position 0 goes ahead of what is already queued and a position past the end is clamped to it,
// but a negative one is an argument error.
TEST(PeerIdTest, InsertMessagePlacesWithoutStartingASend) {
    PeerId id(MakePeer("tcp://10.0.0.1:6881"), nullptr);
    auto have = std::make_shared<Messages::HaveMessage>(1);
    auto choke = std::make_shared<Messages::ChokeMessage>();
    auto unchoke = std::make_shared<Messages::UnChokeMessage>();
    id.Enqueue(have); // no engine: stays queued for the tick to start
    id.InsertMessage(choke, 0);
    id.InsertMessage(unchoke, 5); // past the end: appended
    ASSERT_EQ(id.SendQueue.size(), 3u);
    EXPECT_EQ(id.SendQueue[0], choke);
    EXPECT_EQ(id.SendQueue[1], have);
    EXPECT_EQ(id.SendQueue[2], unchoke);
    EXPECT_FALSE(id.ProcessingQueue());
    EXPECT_THROW(id.InsertMessage(choke, -1), Kelvane::Platform::ArgumentException);
}

// AllPeers joins four lists in a fixed order and leaves out the peers still being connected to;
// Contains has the same gap.
TEST(PeerIdTest, PeerManagerListsPeersInOrderAndComparesByEquality) {
    PeerManager peers;
    auto available = MakePeer("tcp://10.0.0.1:1");
    auto active = MakePeer("tcp://10.0.0.2:1");
    auto banned = MakePeer("tcp://10.0.0.3:1");
    auto busy = MakePeer("tcp://10.0.0.4:1");
    auto dialling = MakePeer("tcp://10.0.0.5:1");
    peers.AvailablePeers.push_back(available);
    peers.ActivePeers.push_back(active);
    peers.BannedPeers.push_back(banned);
    peers.BusyPeers.push_back(busy);
    peers.ConnectingToPeers.push_back(dialling);

    // Comparing vectors of shared pointers compares addresses, so the very same peer objects must
    // come back, not equal copies.
    EXPECT_EQ(peers.AllPeers(), (std::vector<std::shared_ptr<Peer>>{available, active, banned, busy}));
    EXPECT_TRUE(peers.Contains(*MakePeer("tcp://10.0.0.3:999"))); // same host, no ids
    EXPECT_FALSE(peers.Contains(*dialling));

    // Clearing empties the available, active and busy lists. Bans survive it, and so does the dial
    // in progress.
    peers.ClearKnownPeers();
    EXPECT_EQ(peers.AllPeers(), (std::vector<std::shared_ptr<Peer>>{banned})); // banned for good
    EXPECT_EQ(peers.ConnectingToPeers.size(), 1u);
}

// Busy peers go back to the dial candidates once their back-off has passed;
// one still waiting, or given up, stays busy.
TEST(PeerIdTest, PeerManagerOffersBusyPeersAgainOnceTheirBackOffHasPassed) {
    using namespace std::chrono_literals;
    // A fixed instant one hour after the clock's zero point, so that subtracting up to an hour
    // below does not go negative.
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    PeerManager peers;
    auto known = MakePeer("tcp://10.0.1.1:1");
    auto due = MakePeer("tcp://10.0.1.2:1");
    auto waiting = MakePeer("tcp://10.0.1.3:1");
    auto givenUp = MakePeer("tcp://10.0.1.4:1");
    auto alreadyAvailable = MakePeer("tcp://10.0.1.1:2"); // equal to `known`
    due->ConnectionAttemptFailed(now - 3s);               // 2 s back-off: due
    // One failure means a wait of 2 s, so this peer is due 1 s after now and has to stay busy.
    waiting->ConnectionAttemptFailed(now - 1s);
    // The last failure lies an hour back, far beyond any back-off, so only the limit on attempts
    // can hold this peer in the busy list.
    for (int i = 0; i < Peer::MaxFailedConnectionAttempts; ++i)
        givenUp->ConnectionAttemptFailed(now - 1h);
    alreadyAvailable->ConnectionAttemptFailed(now - 1h);
    peers.AvailablePeers = {known};
    peers.BusyPeers = {due, waiting, givenUp, alreadyAvailable};

    peers.OfferDueRetries(now);

    // The fourth busy peer was due as well, but its host equals that of an available one. It
    // leaves the busy list without being added, so the same host is not offered twice.
    EXPECT_EQ(peers.AvailablePeers, (std::vector<std::shared_ptr<Peer>>{known, due}));
    EXPECT_EQ(peers.BusyPeers, (std::vector<std::shared_ptr<Peer>>{waiting, givenUp}));
}
