// Our own DHT nodes talking over loopback UDP, each on its own 127.0.0.x:
// bootstrap, lookups, announces, saved nodes, and a raw prober that sends
// what a hostile node would.
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/Ping.hpp"
#include "tests/dht/DhtTestSupport.hpp"
#include "tests/dht/UdpProber.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

using namespace Kelvane::Testing;
using Kelvane::Client::DhtState;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

// What PeersFound reported, by info hash text.
class PeerLog {
public:
    explicit PeerLog(DhtEngine& engine) : engine_(engine) {
        token_ = engine.PeersFound().Subscribe([this](const Kelvane::Client::PeersFoundEventArgs& args) {
            std::lock_guard lock(mutex_);
            for (const auto& peer : args.Peers)
                peers_[args.InfoHash.ToHex()].insert("tcp://" + peer.ToString());
        });
    }
    ~PeerLog() { engine_.PeersFound().Unsubscribe(token_); }
    std::set<std::string> For(const Kelvane::Common::InfoHash& hash) {
        std::lock_guard lock(mutex_);
        return peers_[hash.ToHex()];
    }

private:
    DhtEngine& engine_;
    std::uint64_t token_;
    std::mutex mutex_;
    std::map<std::string, std::set<std::string>> peers_;
};

struct Mesh {
    explicit Mesh(int size, int firstHost) {
        for (int i = 0; i < size; ++i) {
            const auto address = "127.0.0." + std::to_string(firstHost + i);
            auto listener = std::make_shared<DhtListener>(IPEndPoint(IPAddress::Parse(address), 0));
            auto engine = DhtEngine::Create(listener);
            engine->SetTimeOut(std::chrono::seconds(2));
            listener->Start();
            if (i > 0)
                engine->SetBootstrapRouters({Engines[0]->Listener()->EndPoint().ToString()});
            Engines.push_back(engine);
        }
        for (auto& engine : Engines)
            engine->Start(std::nullopt);
    }
    ~Mesh() {
        for (auto& engine : Engines) {
            engine->Stop();
            engine->Dispose();
        }
    }
    bool AllReady() {
        return WaitFor([&] {
            for (auto& engine : Engines)
                if (engine->State() != DhtState::Ready || engine->NodeCount() == 0)
                    return false;
            return true;
        });
    }
    std::vector<std::shared_ptr<DhtEngine>> Engines;
};

Kelvane::Common::InfoHash HashOf(std::uint8_t fill) {
    return Kelvane::Common::InfoHash(IdBytes(fill));
}

TEST(DhtIntegrationTest, NodesBootstrapFindAnnouncedPeersAndRestartFromSavedNodes) {
    Watchdog watchdog(std::chrono::seconds(120), "DhtIntegrationTest mesh");
    Mesh mesh(6, 40);
    ASSERT_TRUE(mesh.AllReady());

    const auto hash = HashOf(0x77);
    mesh.Engines[1]->Announce(hash, 6881);
    PeerLog found(*mesh.Engines[5]);
    ASSERT_TRUE(WaitFor([&] {
        mesh.Engines[5]->GetPeers(hash);
        return WaitFor([&] { return found.For(hash).count("tcp://127.0.0.41:6881") > 0; },
                       std::chrono::milliseconds(500));
    }));

    // A node restarted from its saved nodes, with no router, is back in the
    // mesh and finds the peer again.
    const auto saved = mesh.Engines[5]->SaveNodes();
    ASSERT_GT(saved.size(), 2u);
    auto listener = std::make_shared<DhtListener>(IPEndPoint(IPAddress::Parse("127.0.0.46"), 0));
    auto restarted = DhtEngine::Create(listener);
    restarted->SetTimeOut(std::chrono::seconds(2));
    restarted->Start(saved);
    ASSERT_TRUE(WaitFor([&] { return restarted->State() == DhtState::Ready && restarted->NodeCount() > 0; }));
    PeerLog again(*restarted);
    restarted->GetPeers(hash);
    EXPECT_TRUE(WaitFor([&] { return again.For(hash).count("tcp://127.0.0.41:6881") > 0; }));
    restarted->Stop();
    restarted->Dispose();
}

TEST(DhtIntegrationTest, HostileDatagramsAreRefusedAndLookupsStillFinish) {
    Watchdog watchdog(std::chrono::seconds(240), "DhtIntegrationTest hostile");
    Mesh mesh(4, 50);
    ASSERT_TRUE(mesh.AllReady());
    auto& target = mesh.Engines[3];
    const IPEndPoint at = target->Listener()->EndPoint();
    UdpProber prober("127.0.0.60");
    UdpProber otherPort("127.0.0.60");

    // Our ping to the prober is answered from its other port (dropped), then
    // collided with by a query of the same transaction id (answered, and our
    // ping still waits), then answered properly.
    std::atomic<int> ends{0};
    std::atomic<bool> answered{false};
    OnDhtLoop([&] {
        auto node = std::make_shared<Node>(NodeId(IdBytes(0x60)), prober.EndPoint());
        std::make_shared<SendQueryTask>(target, std::make_shared<Messages::Ping>(target->LocalId()), node,
                                        [&](const SendQueryEventArgs& args) {
                                            answered = static_cast<bool>(args.Response);
                                            ++ends;
                                        })
            ->Execute();
    });
    auto ping = prober.Receive(std::chrono::seconds(5));
    ASSERT_TRUE(ping);
    const std::string tid = TextOf(*BEncodedValue::Decode<BEncodedDictionary>(*ping), "t");
    otherPort.SendTo(Response(tid, IdBytes(0x60)), at);
    otherPort.SendTo(Query(tid, "ping", IdBytes(0x61)), at);
    auto reply = otherPort.Receive(std::chrono::seconds(5));
    ASSERT_TRUE(reply);
    EXPECT_EQ(TextOf(*BEncodedValue::Decode<BEncodedDictionary>(*reply), "y"), "r");
    EXPECT_EQ(ends.load(), 0);
    prober.SendTo(Response(tid, IdBytes(0x60)), at);
    ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }));
    EXPECT_TRUE(answered.load());

    // A known id from a new port is answered there; the table keeps the old one.
    otherPort.SendTo(Query("k1", "ping", IdBytes(0x60)), at);
    ASSERT_TRUE(otherPort.Receive(std::chrono::seconds(5)));
    EXPECT_EQ(OnDhtLoop([&] { return target->RoutingTable().FindNode(NodeId(IdBytes(0x60)))->EndPoint; }),
              prober.EndPoint());

    // Ids of 19 bytes get nothing; twenty 0xFF bytes are a node like others.
    prober.Drain();
    prober.SendTo(Query("s1", "ping", IdBytes(0x62, 19)), at);
    EXPECT_FALSE(prober.Receive(std::chrono::milliseconds(300)));
    prober.SendTo(Query("s2", "ping", IdBytes(0xFF)), at);
    EXPECT_TRUE(prober.Receive(std::chrono::seconds(5)));
    EXPECT_TRUE(
        OnDhtLoop([&] { return static_cast<bool>(target->RoutingTable().FindNode(NodeId(IdBytes(0xFF)))); }));

    // Announces with bad tokens for random hashes store nothing.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> hash(20);
        for (auto& byte : hash)
            byte = static_cast<std::uint8_t>(random());
        prober.SendTo(Query("b" + std::to_string(i), "announce_peer", IdBytes(0x60),
                            {{"info_hash", Bytes(hash)}, {"port", Num(1234)}, {"token", Str("guess")}}),
                      at);
        if (i % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(OnDhtLoop([&] { return target->Torrents().TorrentCount(); }), 0u);

    // A flood of 100,000 datagrams, junk and queries, while a lookup runs:
    // the lookup finishes, the queues stay bounded and nothing crashes.
    const auto hash = HashOf(0x33);
    mesh.Engines[0]->Announce(hash, 7000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PeerLog found(*target);
    std::atomic<bool> flooding{true};
    std::size_t maxQueued = 0;
    std::thread flood([&] {
        std::vector<std::vector<std::uint8_t>> kinds = {
            {'d', 'e'},
            {'x', 'x', 'x'},
            Query("fl", "ping", IdBytes(0x63)),
            Query("fm", "get_peers", IdBytes(0x64), {{"info_hash", Bytes(IdBytes(0x65))}}),
            Response("zz", IdBytes(0x66)),
            Error("zy", 201, "x"),
        };
        for (int i = 0; i < 100000; ++i)
            prober.SendTo(kinds[static_cast<std::size_t>(i) % kinds.size()], at);
        flooding = false;
    });
    bool lookupDone = WaitFor([&] {
        maxQueued = std::max(maxQueued, target->MessageLoop().QueuedReceives());
        target->GetPeers(hash);
        return WaitFor(
            [&] {
                maxQueued = std::max(maxQueued, target->MessageLoop().QueuedReceives());
                return found.For(hash).count("tcp://127.0.0.50:7000") > 0;
            },
            std::chrono::seconds(1));
    });
    flood.join();
    EXPECT_TRUE(lookupDone);
    EXPECT_LE(maxQueued, MessageLoop::MaxQueuedReceives);
    EXPECT_GT(target->MessageLoop().DatagramsDropped(), 0u);
    // At most the mesh's own announce of the lookup's torrent.
    EXPECT_LE(OnDhtLoop([&] { return target->Torrents().TorrentCount(); }), 1u);
}

} // namespace
