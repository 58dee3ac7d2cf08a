// The DHT against python3-libtorrent: a loopback mesh of libtorrent DHT
// nodes, each on its own 127.0.0.x. Our node bootstraps from one of them,
// finds a libtorrent seed's announce, announces so that libtorrent finds us,
// and comes back from its saved nodes without the router. Then the client
// engine with its DHT: a trackerless torrent downloaded from a libtorrent
// seed found only through the DHT, a DHT-only libtorrent leech that finds
// the engine's seed through its announce, and a magnet link without trackers
// whose metadata comes from a seed the DHT found.
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"
#include "tests/dht/DhtTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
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
        for (const auto& p : args.Peers)
            found.insert("tcp://" + p.ToString());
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

TEST(DhtEngineInteropTest, JoinsALibtorrentMeshFindsAndIsFound) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (Debian's /usr/bin/python3) is not installed";
    Watchdog watchdog(std::chrono::seconds(240), "DhtEngineInteropTest mesh");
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

// One client engine on its own 127.0.0.x with the DHT on its address and
// port, bootstrapped from one node; the torrent uses the DHT, nothing else.
struct DhtClient {
    DhtClient(const char* address, const std::filesystem::path& torrent, const std::filesystem::path& save,
              const std::string& router) {
        MakeEngine(address, save);
        Manager = Kelvane::Client::TorrentManager::Create(Kelvane::Common::Torrent::Load(torrent.string()),
                                                          save.string(), TorrentSettings());
        Start(router);
    }
    // From a magnet link: the metadata comes from peers the DHT finds, and
    // the .torrent is written to torrentSave.
    DhtClient(const char* address, const Kelvane::Common::MagnetLink& link, const std::filesystem::path& save,
              const std::filesystem::path& torrentSave, const std::string& router) {
        MakeEngine(address, save);
        Manager = Kelvane::Client::TorrentManager::Create(link, save.string(), TorrentSettings(),
                                                          torrentSave.string());
        Start(router);
    }
    void MakeEngine(const char* address, const std::filesystem::path& save) {
        auto settings = std::make_shared<Kelvane::Client::EngineSettings>(save.string(), 0);
        settings->SetListenAddress(IPAddress::Parse(address));
        Engine =
            Kelvane::Client::ClientEngine::Create(settings, std::make_shared<Kelvane::Client::DiskWriter>());
    }
    static std::shared_ptr<Kelvane::Client::TorrentSettings> TorrentSettings() {
        auto torrentSettings = std::make_shared<Kelvane::Client::TorrentSettings>();
        torrentSettings->PeerExchangeEnabled.store(false);
        return torrentSettings;
    }
    void Start(const std::string& router) {
        Engine->Register(Manager);
        Manager->Start();
        // The DHT takes the engine's port for UDP once the listener has it.
        auto listener = std::make_shared<DhtListener>(Engine->Listener()->EndPoint());
        Dht = DhtEngine::Create(listener);
        Dht->SetBootstrapRouters({router});
        // Nodes that left the mesh (an earlier engine) answer no query: wait
        // for them less than the default 15 s, so the bootstrap ends sooner.
        Dht->SetTimeOut(std::chrono::seconds(3));
        Engine->RegisterDht(Dht);
        Dht->Start(std::nullopt);
    }
    ~DhtClient() {
        Manager->StopAndWait();
        Engine->Unregister(Manager);
        Engine->Dispose();
        Dht->Stop();
    }
    std::shared_ptr<Kelvane::Client::ClientEngine> Engine;
    std::shared_ptr<Kelvane::Client::TorrentManager> Manager;
    std::shared_ptr<DhtEngine> Dht;
};

bool SameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    return left && right &&
           std::equal(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(right), std::istreambuf_iterator<char>());
}

TEST(DhtEngineInteropTest, TheEngineFindsItsSeedAndIsFoundThroughTheDht) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (Debian's /usr/bin/python3) is not installed";
    Watchdog watchdog(std::chrono::seconds(280), "DhtEngineInteropTest download");
    TemporaryDirectory dir;
    const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LtMesh mesh({.First = "127.0.0.130", .Count = 8, .TimeLimitSeconds = 250, .Log = dir.Path() / "mesh.log"},
                readyBy);
    const auto torrent = LtPeer::Make(dir.Path() / "seed", "dht-fetch.bin", 32768, {{"", 600000}});
    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = torrent.TorrentPath,
                 .Data = dir.Path() / "seed",
                 .ListenAddress = "127.0.0.140",
                 .TimeLimitSeconds = 250,
                 .Dht = {mesh.Nodes()[1], mesh.Nodes()[2]}},
                readyBy);

    // A download whose only source of peers is the DHT.
    {
        std::filesystem::create_directories(dir.Path() / "ours");
        DhtClient client("127.0.0.141", torrent.TorrentPath, dir.Path() / "ours", mesh.Nodes()[0]);
        EXPECT_TRUE(WaitFor([&] { return client.Manager->State() == Kelvane::Common::TorrentState::Seeding; },
                            std::chrono::seconds(120)))
            << "state " << static_cast<int>(client.Manager->State());
    }
    EXPECT_TRUE(SameBytes(torrent.DataRoot, dir.Path() / "ours" / "dht-fetch.bin"));

    // The engine seeds it, announces when its DHT is ready, and a leech that
    // knows only the DHT finds it and downloads.
    DhtClient client("127.0.0.142", torrent.TorrentPath, dir.Path() / "ours", mesh.Nodes()[3]);
    ASSERT_TRUE(WaitFor([&] { return client.Manager->State() == Kelvane::Common::TorrentState::Seeding; },
                        std::chrono::seconds(60)));
    // Ready, it has announced: give the announce a moment to be stored.
    ASSERT_TRUE(WaitFor([&] { return client.Dht->State() == DhtState::Ready; }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    seed.Kill();
    std::filesystem::create_directories(dir.Path() / "theirs");
    LtPeer leech({.Mode = LtPeer::Role::Leech,
                  .Torrent = torrent.TorrentPath,
                  .Data = dir.Path() / "theirs",
                  .ListenAddress = "127.0.0.143",
                  .TimeLimitSeconds = 150,
                  .Dht = {mesh.Nodes()[4], mesh.Nodes()[5]}},
                 readyBy + std::chrono::seconds(60));
    const auto done = leech.WaitComplete(std::chrono::steady_clock::now() + std::chrono::seconds(140));
    ASSERT_TRUE(done) << leech.Diagnostics();
    EXPECT_TRUE(SameBytes(torrent.DataRoot, dir.Path() / "theirs" / "dht-fetch.bin"));
}

// A magnet link with no trackers: the DHT finds the seed, the seed gives the
// metadata, and the torrent it becomes downloads from the same seed.
TEST(DhtEngineInteropTest, AMagnetLinkWithoutTrackersGetsItsMetadataThroughTheDht) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (Debian's /usr/bin/python3) is not installed";
    Watchdog watchdog(std::chrono::seconds(250), "DhtEngineInteropTest magnet");
    TemporaryDirectory dir;
    const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LtMesh mesh({.First = "127.0.86.10", .Count = 8, .TimeLimitSeconds = 220, .Log = dir.Path() / "mesh.log"},
                readyBy);
    const auto torrent =
        LtPeer::Make(dir.Path() / "seed", "dht-magnet", 16384, {{"a.bin", 300000}, {"sub/b.bin", 123457}});
    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = torrent.TorrentPath,
                 .Data = dir.Path() / "seed",
                 .ListenAddress = "127.0.86.30",
                 .TimeLimitSeconds = 220,
                 .Dht = {mesh.Nodes()[1], mesh.Nodes()[2]}},
                readyBy);

    const auto hash = Kelvane::Common::Torrent::Load(torrent.TorrentPath.string())->InfoHash();
    const auto link =
        Kelvane::Common::MagnetLink::Parse("magnet:?xt=urn:btih:" + hash.ToHex() + "&dn=dht-magnet");
    ASSERT_TRUE(link.TrackerUrls().empty());
    std::filesystem::create_directories(dir.Path() / "ours");
    const auto torrentSave = dir.Path() / "ours.torrent";
    DhtClient client("127.0.86.31", link, dir.Path() / "ours", torrentSave, mesh.Nodes()[0]);
    EXPECT_TRUE(WaitFor([&] { return client.Manager->State() == Kelvane::Common::TorrentState::Seeding; },
                        std::chrono::seconds(150)))
        << "state " << static_cast<int>(client.Manager->State());
    ASSERT_TRUE(std::filesystem::exists(torrentSave));
    EXPECT_EQ(Kelvane::Common::Torrent::Load(torrentSave.string())->InfoHash(), hash);
    for (const char* file : {"a.bin", "sub/b.bin"})
        EXPECT_TRUE(SameBytes(torrent.DataRoot / file, dir.Path() / "ours" / "dht-magnet" / file)) << file;
}

// The fetch driver with --dht: a download whose peers come from the DHT
// alone, then a seed whose announce a DHT-only libtorrent leech follows.
TEST(DhtEngineInteropTest, TheFetchDriverDownloadsAndSeedsThroughTheDht) {
    const std::string fetch = std::string(HALVORN_BINARY_DIR) + "/bench/fetch";
    if (::access(fetch.c_str(), X_OK) != 0)
        GTEST_SKIP() << "bench/fetch is not built";
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (Debian's /usr/bin/python3) is not installed";
    using Clock = std::chrono::steady_clock;
    Watchdog watchdog(std::chrono::seconds(280), "DhtEngineInteropTest fetch driver");
    TemporaryDirectory dir;
    const auto readyBy = Clock::now() + std::chrono::seconds(60);
    LtMesh mesh({.First = "127.0.86.50", .Count = 8, .TimeLimitSeconds = 250, .Log = dir.Path() / "mesh.log"},
                readyBy);
    const auto torrent = LtPeer::Make(dir.Path() / "seed", "fetch-dht.bin", 32768, {{"", 700001}});
    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = torrent.TorrentPath,
                 .Data = dir.Path() / "seed",
                 .ListenAddress = "127.0.86.70",
                 .TimeLimitSeconds = 250,
                 .Dht = {mesh.Nodes()[1], mesh.Nodes()[2]}},
                readyBy);
    const auto logOf = [](const std::filesystem::path& path) {
        std::ifstream log(path);
        return std::string(std::istreambuf_iterator<char>(log), {});
    };

    {
        ChildProcess leech({fetch, "--listen", "127.0.86.71:0", "--dht", mesh.Nodes()[0], "--time-limit",
                            "150", torrent.TorrentPath.string(), (dir.Path() / "ours").string()},
                           (dir.Path() / "leech.log").string());
        const auto complete = leech.WaitForLine("complete", Clock::now() + std::chrono::seconds(160));
        const auto code = leech.WaitExit(Clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(complete && code && *code == 0) << logOf(dir.Path() / "leech.log");
    }
    EXPECT_TRUE(SameBytes(torrent.DataRoot, dir.Path() / "ours" / "fetch-dht.bin"));
    seed.Kill();

    ChildProcess ours({fetch, "--listen", "127.0.86.72:0", "--seed", "--dht", mesh.Nodes()[3], "--time-limit",
                       "150", torrent.TorrentPath.string(), (dir.Path() / "ours").string()},
                      (dir.Path() / "seed.log").string());
    ASSERT_TRUE(ours.WaitForLine("ready", Clock::now() + std::chrono::seconds(60)))
        << logOf(dir.Path() / "seed.log");
    std::filesystem::create_directories(dir.Path() / "theirs");
    LtPeer leech({.Mode = LtPeer::Role::Leech,
                  .Torrent = torrent.TorrentPath,
                  .Data = dir.Path() / "theirs",
                  .ListenAddress = "127.0.86.73",
                  .TimeLimitSeconds = 140,
                  .Dht = {mesh.Nodes()[4], mesh.Nodes()[5]}},
                 Clock::now() + std::chrono::seconds(60));
    const auto done = leech.WaitComplete(Clock::now() + std::chrono::seconds(140));
    ASSERT_TRUE(done) << leech.Diagnostics() << logOf(dir.Path() / "seed.log");
    EXPECT_TRUE(SameBytes(torrent.DataRoot, dir.Path() / "theirs" / "fetch-dht.bin"));
}

} // namespace
