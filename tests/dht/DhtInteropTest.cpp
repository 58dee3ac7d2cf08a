// The DHT against python3-libtorrent: a loopback mesh of libtorrent DHT
// nodes, each on its own 127.0.0.x. Our node bootstraps from one of them,
// finds a libtorrent seed's announce, announces so that libtorrent finds us,
// and comes back from its saved nodes without the router.
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "engine/client/peers/Peer.hpp"
#include "tests/dht/DhtTestSupport.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace Kelvane::Testing;
using Kelvane::Client::DhtState;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

std::shared_ptr<DhtEngine> MakeNode(const char* address, std::vector<std::string> routers) {
    auto listener = std::make_shared<DhtListener>(IPEndPoint(IPAddress::Parse(address), 0));
    listener->Start();
    auto engine = DhtEngine::Create(listener);
    engine->SetBootstrapRouters(std::move(routers));
    return engine;
}

// Looks the hash up again and again until a peer at host:port turns up.
bool FindsPeer(DhtEngine& engine, const Kelvane::Common::InfoHash& hash, const std::string& peer,
               std::chrono::seconds limit) {
    std::mutex mutex;
    std::set<std::string> found;
    auto token = engine.PeersFound().Subscribe([&](const Kelvane::Client::PeersFoundEventArgs& args) {
        std::lock_guard lock(mutex);
        for (const auto& p : args.Peers) {
            auto text = p->ConnectionUri.ToString();
            if (!text.empty() && text.back() == '/')
                text.pop_back();
            found.insert(text);
        }
    });
    const bool ok = WaitFor(
        [&] {
            engine.GetPeers(hash);
            return WaitFor(
                [&] {
                    std::lock_guard lock(mutex);
                    return found.count("tcp://" + peer) > 0;
                },
                std::chrono::seconds(2));
        },
        limit);
    engine.PeersFound().Unsubscribe(token);
    return ok;
}

TEST(DhtInteropTest, JoinsALibtorrentMeshFindsAndIsFound) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (Debian's /usr/bin/python3) is not installed";
    Watchdog watchdog(std::chrono::seconds(240), "DhtInteropTest");
    TemporaryDirectory dir;
    const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LtMesh mesh({.First = "127.0.0.100", .Count = 8, .TimeLimitSeconds = 200, .Log = dir.Path() / "mesh.log"},
                readyBy);
    ASSERT_EQ(mesh.Nodes().size(), 8u);

    auto node = MakeNode("127.0.0.90", {mesh.Nodes()[0]});
    node->Start(std::nullopt);
    ASSERT_TRUE(WaitFor([&] { return node->State() == DhtState::Ready && node->NodeCount() >= 4; },
                        std::chrono::seconds(60)))
        << "nodes: " << node->NodeCount();

    // A trackerless torrent seeded by libtorrent, which announces it in the mesh.
    const auto torrent = LtPeer::Make(dir.Path() / "seed", "dht-data", 16384, {{"", 100000}});
    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = torrent.TorrentPath,
                 .Data = dir.Path() / "seed",
                 .ListenAddress = "127.0.0.95",
                 .TimeLimitSeconds = 200,
                 .Dht = {mesh.Nodes()[1], mesh.Nodes()[2]}},
                readyBy);
    const auto hash = Kelvane::Common::InfoHash::FromHex(torrent.InfoHashHex);
    EXPECT_TRUE(
        FindsPeer(*node, hash, "127.0.0.95:" + std::to_string(seed.Port()), std::chrono::seconds(90)));

    // Our announce is found by a libtorrent node's own lookup.
    const auto ours = Kelvane::Common::InfoHash(IdBytes(0x5C));
    node->Announce(ours, 45678);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    LtMesh asker({.First = "127.0.0.120",
                  .Count = 1,
                  .Bootstrap = {mesh.Nodes()[3], mesh.Nodes()[4]},
                  .Lookup = ours.ToHex(),
                  .LookupAfterSeconds = 4,
                  .TimeLimitSeconds = 60,
                  .Log = dir.Path() / "asker.log"},
                 readyBy);
    const auto lookup = asker.WaitLookup(std::chrono::steady_clock::now() + std::chrono::seconds(40));
    ASSERT_TRUE(lookup);
    EXPECT_GE(lookup->Peers, 1);

    // Back from its saved nodes, with no router at all.
    const auto saved = node->SaveNodes();
    node->Stop();
    node->Dispose();
    auto restarted = MakeNode("127.0.0.91", {});
    restarted->Start(saved);
    ASSERT_TRUE(WaitFor([&] { return restarted->State() == DhtState::Ready && restarted->NodeCount() >= 4; },
                        std::chrono::seconds(60)));
    EXPECT_TRUE(
        FindsPeer(*restarted, hash, "127.0.0.95:" + std::to_string(seed.Port()), std::chrono::seconds(60)));
    restarted->Stop();
    restarted->Dispose();
}

} // namespace
