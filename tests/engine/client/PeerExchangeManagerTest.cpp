// Peer exchange both ways: who gets a sender, what one message carries (at
// most 50 IPv4 entries with their flags, the rest left for the next round),
// and which received peers the torrent takes.
#include "tests/engine/client/support/ModeTestSupport.hpp"

#include "engine/client/PeerExchangeManager.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/modes/DownloadMode.hpp"

#include <gtest/gtest.h>

namespace Kelvane::Testing::Modes {
namespace {

using namespace Client::Messages;
using Client::DownloadMode;
using Client::Peer;

class PeerExchangeManagerTest : public ::testing::Test, public ManagerFixture {
protected:
    PeerExchangeManagerTest() {
        OnLoop([this] { Mode = std::make_shared<DownloadMode>(Manager); });
    }

    // listenPort: the port its extended handshake gives (0: none).
    std::shared_ptr<PeerId> ConnectExtended(int listenPort = 0) {
        auto id = Connect();
        id->SetSupportsLTMessages(true);
        auto handshake = std::make_shared<ExtendedHandshakeMessage>();
        handshake->LocalPort = listenPort;
        OnLoop([&] { Mode->HandleMessage(id, handshake); });
        return id;
    }

    static std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> bytes) {
        return {bytes.begin(), bytes.end()};
    }

    // The compact entry of a connected peer at the port it listens on.
    static std::vector<std::uint8_t> ListeningAt(const PeerId& id, int port) {
        std::vector<std::uint8_t> entry(6);
        MakePeer("tcp://" + id.Peer->ConnectionUri.Host() + ":" + std::to_string(port))
            ->WriteCompact(entry, 0);
        return entry;
    }

    static std::shared_ptr<Peer> MakePeer(const std::string& uri) {
        return std::make_shared<Peer>("", Platform::Uri::Parse(uri));
    }

    static std::vector<std::uint8_t> Compact(int count, int firstHost) {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < count; ++i) {
            const int host = firstHost + i;
            bytes.insert(bytes.end(), {10, 1, static_cast<std::uint8_t>(host / 250),
                                       static_cast<std::uint8_t>(host % 250 + 1), 0x1a, 0xe1});
        }
        return bytes;
    }

    std::shared_ptr<DownloadMode> Mode;
};

TEST_F(PeerExchangeManagerTest, EachRoundSendsAtMostFiftyPeersWithTheirFlags) {
    auto id = ConnectExtended();
    ASSERT_TRUE(id->PeerExchangeManager);
    OnLoop([&] {
        auto encrypted = MakePeer("tcp://10.0.0.1:6881");
        encrypted->IsSeeder = true;
        Manager->AddPeer(encrypted);
        Manager->AddPeer(std::make_shared<Peer>("", Platform::Uri::Parse("tcp://10.0.0.2:6882"),
                                                Client::Encryption::EncryptionTypes::PlainText));
        Manager->AddPeer(MakePeer("ipv6://[::1]:6881")); // no compact IPv4 form
        for (int i = 0; i < 57; ++i)
            Manager->AddPeer(MakePeer("tcp://10.0.1." + std::to_string(i + 1) + ":7000"));
    });

    std::vector<std::shared_ptr<PeerExchangeMessage>> sent;
    for (int round = 0; round < 3; ++round) {
        OnLoop([&] { id->PeerExchangeManager->OnTick(); });
        auto messages = Queued<PeerExchangeMessage>(*id);
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(round + 1));
        sent.push_back(messages.back());
    }
    ASSERT_EQ(sent[0]->Added().size(), 50u * 6);
    ASSERT_EQ(sent[0]->AddedDotF().size(), 50u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0]->Added().begin(), sent[0]->Added().begin() + 6),
              (std::vector<std::uint8_t>{10, 0, 0, 1, 0x1a, 0xe1}));
    EXPECT_EQ(sent[0]->AddedDotF()[0], 0x03);   // encryption allowed, seeder
    EXPECT_EQ(sent[0]->AddedDotF()[1], 0x00);   // plain text only
    EXPECT_EQ(sent[1]->Added().size(), 9u * 6); // the rest; the IPv6 peer never appears
    EXPECT_TRUE(sent[2]->Added().empty());      // a round with nothing new still sends
    EXPECT_TRUE(sent[2]->Dropped().empty());

    // Switched off, nothing goes out.
    Settings->PeerExchangeEnabled.store(false);
    OnLoop([&] { id->PeerExchangeManager->OnTick(); });
    EXPECT_EQ(Queued<PeerExchangeMessage>(*id).size(), 3u);
}

// Peers that came to us are known only by the port they came from: they are
// listed where they listen, so the peers of a seed find each other through it.
TEST_F(PeerExchangeManagerTest, ConnectedPeersAreListedWhereTheyListenEachOnce) {
    auto first = ConnectExtended(7001);
    ASSERT_TRUE(first->PeerExchangeManager);
    EXPECT_TRUE(Queued<PeerExchangeMessage>(*first).empty()); // nobody to list yet

    // A peer that arrives hears at once of those already connected and
    // listening; one that gave no listen port is never listed.
    auto silent = ConnectExtended();
    auto toSilent = Queued<PeerExchangeMessage>(*silent);
    ASSERT_EQ(toSilent.size(), 1u);
    EXPECT_EQ(Bytes(toSilent[0]->Added()), ListeningAt(*first, 7001));
    auto late = ConnectExtended(7003);
    auto toLate = Queued<PeerExchangeMessage>(*late);
    ASSERT_EQ(toLate.size(), 1u);
    EXPECT_EQ(Bytes(toLate[0]->Added()), ListeningAt(*first, 7001));
    EXPECT_EQ(toLate[0]->AddedDotF().size(), 1u);

    // The minute's round of the first lists the one that came after it, once.
    OnLoop([&] { first->PeerExchangeManager->OnTick(); });
    OnLoop([&] { first->PeerExchangeManager->OnTick(); });
    const auto toFirst = Queued<PeerExchangeMessage>(*first);
    ASSERT_EQ(toFirst.size(), 2u);
    EXPECT_EQ(Bytes(toFirst[0]->Added()), ListeningAt(*late, 7003));
    EXPECT_TRUE(toFirst[1]->Added().empty());
    OnLoop([&] { late->PeerExchangeManager->OnTick(); });
    toLate = Queued<PeerExchangeMessage>(*late);
    ASSERT_EQ(toLate.size(), 2u);
    EXPECT_TRUE(toLate[1]->Added().empty());

    // Switched off, a new peer hears nothing.
    Settings->PeerExchangeEnabled.store(false);
    auto off = ConnectExtended(7004);
    EXPECT_TRUE(Queued<PeerExchangeMessage>(*off).empty());
}

TEST_F(PeerExchangeManagerTest, ReceivedPeersAreTakenOnlyBelowTheConnectionLimit) {
    auto id = ConnectExtended();
    for (int i = 0; i < 145; ++i)
        Manager->Peers().AvailablePeers.push_back(
            MakePeer("tcp://10.9.0." + std::to_string(i % 250 + 1) + ":" + std::to_string(1000 + i)));
    // 145 known, 1 connected, limit 150: the check is made once, so all 60 join.
    const auto added = Compact(60, 0);
    OnLoop([&] {
        Mode->HandleMessage(id, std::make_shared<PeerExchangeMessage>(3, added, std::vector<std::uint8_t>(60),
                                                                      std::vector<std::uint8_t>{}));
    });
    EXPECT_EQ(Manager->Peers().AvailablePeers.size(), 205u);

    const auto more = Compact(5, 100);
    OnLoop([&] {
        Mode->HandleMessage(id, std::make_shared<PeerExchangeMessage>(3, more, std::vector<std::uint8_t>(5),
                                                                      std::vector<std::uint8_t>{}));
    });
    EXPECT_EQ(Manager->Peers().AvailablePeers.size(), 205u);
}

class PrivatePeerExchangeTest : public ::testing::Test, public ManagerFixture {
protected:
    PrivatePeerExchangeTest() : ManagerFixture(true) {}
};

TEST_F(PrivatePeerExchangeTest, APrivateTorrentNeitherSendsNorTakesPeers) {
    std::shared_ptr<DownloadMode> mode;
    OnLoop([&] { mode = std::make_shared<DownloadMode>(Manager); });
    auto id = Connect();
    id->SetSupportsLTMessages(true);
    const auto added = std::vector<std::uint8_t>{10, 0, 0, 1, 0x1a, 0xe1};
    OnLoop([&] {
        mode->HandleMessage(id, std::make_shared<ExtendedHandshakeMessage>());
        mode->HandleMessage(id, std::make_shared<PeerExchangeMessage>(3, added, std::vector<std::uint8_t>(1),
                                                                      std::vector<std::uint8_t>{}));
    });
    EXPECT_FALSE(id->PeerExchangeManager);
    EXPECT_TRUE(Manager->Peers().AvailablePeers.empty());
}

} // namespace
} // namespace Kelvane::Testing::Modes
