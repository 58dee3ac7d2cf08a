// The trackers against real ones on loopback: Debian's opentracker over HTTP
// and UDP, python3-libtorrent and aria2 as the other peers. Peers find each
// other through the tracker alone (no addresses given, no DHT, no local
// discovery, no peer exchange), and every transfer is checked byte for byte.
//
// The engine listens on 127.0.0.1, where its tracker requests come from, so
// the tracker hands out an address it really listens on; libtorrent has
// 127.0.0.2. Every child process ends itself at its time limit, a watchdog
// ends the test beyond that, and each is stopped by its own process id.
#include "engine/client/tracker/HTTPTracker.hpp"
#include "engine/client/tracker/TrackerManager.hpp"
#include "engine/client/tracker/UdpTracker.hpp"
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"
#include "tests/engine/client/tracker/FakeUdpTracker.hpp"
#include "tests/engine/client/tracker/OpenTracker.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <optional>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Common::TorrentState;

// Moves real torrents between the engine and other clients, with a tracker as the one place where
// they can learn of each other. The parameterized tests run once over HTTP and once over UDP: they
// pick a port, make a torrent naming it, start opentracker for that info hash, then start the side
// that has the data before the side that needs it. The later tests look closer, using a scripted
// UDP tracker to read events, a relay to count connects, and bare tracker objects to check the
// listed address. A test skips itself when a program it needs is not installed.
constexpr const char* Aria2 = "/usr/bin/aria2c";
constexpr int PeerTimeLimitSeconds = 90;
// Shorter than the 90 seconds a child process gets, so a stalled transfer fails here first and its
// diagnostics can still be printed.
constexpr auto TransferDeadline = 75s;
// 90 + 60 = 150 seconds, beyond both the transfer deadline and the children's own limit.
constexpr auto WatchdogLimit = std::chrono::seconds(PeerTimeLimitSeconds + 60);

// One announce; the peers' addresses ("tcp://host:port/") when it succeeded.
std::optional<std::vector<std::string>> AnnounceTo(const std::shared_ptr<Client::Tracker::Tracker>& tracker,
                                                   const Client::Tracker::AnnounceRequest& request) {
    using Args = Client::Tracker::AnnounceResponseEventArgs;
    // Shared with the handler, which may outlive this call if the wait below runs out.
    auto result = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    const auto token = tracker->AnnounceComplete.Subscribe([result, once](const Args& args) {
        // A promise can be set once; a second event would make it throw.
        if (once->exchange(true))
            return;
        if (!args.Successful())
            return result->set_value(std::nullopt);
        std::vector<std::string> peers;
        for (const auto& peer : args.Peers())
            peers.push_back(peer->ConnectionUri.ToString());
        result->set_value(peers);
    });
    tracker->Announce(request, std::make_shared<Client::Tracker::AnnounceTicket>());
    auto future = result->get_future();
    std::optional<std::vector<std::string>> peers;
    // A timeout leaves the result empty, the same as a failed announce. An announce that succeeds
    // with no peers gives an empty list instead, so callers can tell those two apart.
    if (future.wait_for(30s) == std::future_status::ready)
        peers = future.get();
    tracker->AnnounceComplete.Unsubscribe(token);
    return peers;
}

// Any kind other than "udp" gives the HTTP address.
std::string UrlFor(const std::string& kind, int port) {
    return kind == "udp" ? OpenTracker::UdpUrl("127.0.0.1", port) : OpenTracker::HttpUrl("127.0.0.1", port);
}

// The parameter is the kind of tracker, "http" or "udp", and reaches the tests through UrlFor. A
// skip in SetUp keeps the test body from running at all.
class TrackerInteropTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!OpenTracker::Available())
            GTEST_SKIP() << "opentracker is not installed (scripts/install-deps.sh installs it)";
        if (!LtPeer::Available())
            GTEST_SKIP() << "python3-libtorrent is not installed for /usr/bin/python3";
    }

    // Seeds, and waits until the tracker has taken the engine's Started
    // (before a leech asks the tracker for peers).
    static bool SeedAndAnnounce(EngineHarness& engine) {
        engine.Start();
        // The second wait begins only after the engine is seeding, so the worst case is 30 + 20
        // seconds. A primary tracker status that is still empty compares unequal to Ok and keeps
        // the wait going.
        return engine.WaitForState(TorrentState::Seeding, Clock::now() + 30s) &&
               Testing::Engine::WaitUntil(
                   [&] {
                       return engine.Manager->TrackerManager()->PrimaryTrackerStatus() ==
                              Client::Tracker::TrackerState::Ok;
                   },
                   20s);
    }

    TemporaryDirectory Dir{"halvorn-tracker-interop"};
};

TEST_P(TrackerInteropTest, ALibtorrentSeedIsFoundThroughTheTrackerAlone) {
    // Declared first and therefore destroyed last, so the limit also covers the shutdown of the
    // processes and the engine below.
    Watchdog watchdog(WatchdogLimit, "tracker interop (libtorrent seed)");
    // The port has to be known first: it goes into the torrent's announce URL, the torrent yields
    // the info hash, and opentracker needs both the hash and the same port to start.
    const int port = OpenTracker::FreePort();
    // The size, 2 * 1048576 + 777, is 32 times 65536 with 777 bytes left over, so the data does
    // not end on an even block.
    const auto made = LtPeer::Make(Dir / "seed", "lt-seeded.bin", 65536, {{"", 2 * 1048576 + 777}}, "tracker",
                                   {UrlFor(GetParam(), port)});
    OpenTracker tracker({made.InfoHashHex}, port);

    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = made.TorrentPath,
                 .Data = Dir / "seed",
                 .ListenAddress = "127.0.0.2",
                 .TimeLimitSeconds = PeerTimeLimitSeconds},
                Clock::now() + 60s);

    // The engine starts on a folder other than the seed's, so reaching Seeding means that it has
    // fetched the data.
    EngineHarness engine({"127.0.0.1"}, made.TorrentPath, Dir / "engine");
    engine.Start();
    const bool done = engine.WaitForState(TorrentState::Seeding, Clock::now() + TransferDeadline);
    // The status is optional; Unknown stands in for a missing one so that the message can still be
    // printed.
    ASSERT_TRUE(done) << "the engine did not finish; tracker status "
                      << static_cast<int>(engine.Manager->TrackerManager()->PrimaryTrackerStatus().value_or(
                             Client::Tracker::TrackerState::Unknown))
                      << "\n"
                      << seed.Diagnostics() << tracker.Log();
    EXPECT_EQ(CompareTrees(made.DataRoot, Dir / "engine" / "lt-seeded.bin"), "");
    EXPECT_EQ(engine.Manager->TrackerManager()->PrimaryTrackerStatus(), Client::Tracker::TrackerState::Ok);
    // Shut down by hand here, because the failure text is read from the harness afterwards.
    engine.Shutdown();
    EXPECT_EQ(engine.ShutdownFailure(), "");
}

TEST_P(TrackerInteropTest, ALibtorrentLeechFindsTheEngineThroughTheTrackerAlone) {
    Watchdog watchdog(WatchdogLimit, "tracker interop (libtorrent leech)");
    const int port = OpenTracker::FreePort();
    const auto made = LtPeer::Make(Dir / "seed", "engine-to-lt.bin", 65536, {{"", 2 * 1048576 + 31}}, "to-lt",
                                   {UrlFor(GetParam(), port)});
    OpenTracker tracker({made.InfoHashHex}, port);

    // The engine is given the folder the torrent was made from, so it has the data from the start
    // and acts as the seed.
    EngineHarness engine({"127.0.0.1"}, made.TorrentPath, Dir / "seed");
    // If the leech asked before the engine was listed, it would get no peers and might wait a
    // whole interval before asking again.
    ASSERT_TRUE(SeedAndAnnounce(engine));

    LtPeer leech({.Mode = LtPeer::Role::Leech,
                  .Torrent = made.TorrentPath,
                  .Data = Dir / "leech",
                  .ListenAddress = "127.0.0.2",
                  .TimeLimitSeconds = PeerTimeLimitSeconds},
                 Clock::now() + 60s);
    // The leech has its own folder, so completion and the comparison below both depend on bytes
    // sent by the engine.
    const auto complete = leech.WaitComplete(Clock::now() + TransferDeadline);
    ASSERT_TRUE(complete) << leech.Diagnostics() << tracker.Log();
    EXPECT_EQ(CompareTrees(made.DataRoot, Dir / "leech" / "engine-to-lt.bin"), "");
}

TEST_P(TrackerInteropTest, Aria2FindsTheEngineThroughTheTrackerAlone) {
    if (::access(Aria2, X_OK) != 0)
        GTEST_SKIP() << "aria2c is not installed (scripts/install-deps.sh installs it)";
    if (GetParam() == "udp")
        GTEST_SKIP()
            << "aria2c speaks to UDP trackers only through its DHT socket, and its DHT stays off here";
    Watchdog watchdog(WatchdogLimit, "tracker interop (aria2 leech)");
    const int port = OpenTracker::FreePort();
    const auto made = LtPeer::Make(Dir / "seed", "engine-seeded.bin", 65536, {{"", 3 * 1048576 + 5}}, "aria",
                                   {UrlFor(GetParam(), port)});
    OpenTracker tracker({made.InfoHashHex}, port);

    EngineHarness engine({"127.0.0.1"}, made.TorrentPath, Dir / "seed");
    ASSERT_TRUE(SeedAndAnnounce(engine));

    const auto download = Dir / "aria";
    std::filesystem::create_directories(download);
    // DHT, peer exchange and local discovery are switched off so that the tracker is the sole
    // source of peers. A seed time of 0 makes aria2c exit when the download is done, which the
    // wait below relies on, and --stop ends it after 90 seconds if it is not.
    ChildProcess aria({Aria2, "--enable-dht=false", "--enable-dht6=false", "--enable-peer-exchange=false",
                       "--bt-enable-lpd=false", "--seed-time=0", "--disable-ipv6=true",
                       "--file-allocation=none", "--summary-interval=0", "--console-log-level=warn",
                       "--allow-overwrite=true", "--listen-port=" + std::to_string(OpenTracker::FreePort()),
                       "--dht-listen-port=" + std::to_string(OpenTracker::FreePort()),
                       "--stop=" + std::to_string(PeerTimeLimitSeconds), "--dir=" + download.string(),
                       made.TorrentPath.string()},
                      (Dir / "aria.log").string());
    const auto code = aria.WaitExit(Clock::now() + TransferDeadline);
    // Read after the wait, so that after a normal exit the log is complete.
    std::ifstream log(Dir / "aria.log");
    const std::string ariaLog(std::istreambuf_iterator<char>(log), {});
    // The exit code is empty if the process did not end in time, and the message then shows -1.
    ASSERT_TRUE(code && *code == 0) << "aria2c did not finish (" << (code ? *code : -1) << "):\n"
                                    << ariaLog << tracker.Log();
    EXPECT_EQ(CompareTrees(made.DataRoot, download / "engine-seeded.bin"), "");
}

// The parameter doubles as the test name's suffix, so a new kind must be made of characters that
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Kinds, TrackerInteropTest,
                         ::testing::Values(std::string("http"), std::string("udp")),
                         [](const auto& info) { return info.param; });

// ---- The events and the connection id, seen on the wire ----------------------------

// Answers the engine's UDP tracker and hands it the libtorrent seed as its
// only peer; keeps the event of every announce from the engine's address.
TEST(TrackerEventsInteropTest, StartedCompletedAndStoppedReachTheTracker) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed for /usr/bin/python3";
    Watchdog watchdog(WatchdogLimit, "tracker events");
    TemporaryDirectory dir("halvorn-tracker-events");
    FakeUdpTracker tracker("127.0.0.1", "127.0.0.3");
    // The scripted tracker comes before the torrent, since its URL is written into it. The
    // libtorrent seed reads the same torrent and so may announce to this tracker as well.
    const auto made =
        LtPeer::Make(dir / "seed", "events.bin", 32768, {{"", 700000}}, "events", {tracker.Url()});
    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = made.TorrentPath,
                 .Data = dir / "seed",
                 .ListenAddress = "127.0.0.2",
                 .TimeLimitSeconds = PeerTimeLimitSeconds},
                Clock::now() + 60s);
    const auto seedAddress = std::uint32_t{0x7F000002};
    const auto seedPort = static_cast<std::uint16_t>(seed.Port());
    tracker.SetScript([seedAddress, seedPort](const std::vector<std::uint8_t>& datagram) {
        std::vector<FakeUdpTracker::Reply> replies;
        // A UDP tracker request starts with eight bytes of connection id, then the action at
        // offset 8: 0 asks to connect and 1 announces. What is not a connect is answered here as
        // an announce.
        if (FakeUdpTracker::Int32(datagram, 8) == 0)
            replies.push_back({FakeUdpTracker::ConnectAnswer(datagram, 77)});
        else
            replies.push_back({FakeUdpTracker::AnnounceAnswer(datagram, 1800, {{seedAddress, seedPort}})});
        return replies;
    });

    // Starting without the data makes the engine finish a download while it runs, which is what
    // the completed event reports.
    EngineHarness engine({"127.0.0.1"}, made.TorrentPath, dir / "engine");
    engine.Start();
    ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + TransferDeadline))
        << seed.Diagnostics();
    EXPECT_EQ(CompareTrees(made.DataRoot, dir / "engine" / "events.bin"), "");
    engine.Shutdown();

    const auto events = [&] {
        std::vector<std::int32_t> seen;
        for (const auto& datagram : tracker.Datagrams())
            if (datagram.From.sin_addr.s_addr == htonl(0x7F000001) &&
                FakeUdpTracker::Int32(datagram.Bytes, 8) == 1)
                seen.push_back(FakeUdpTracker::Int32(datagram.Bytes, 80));
        return seen;
    };
    // The Stopped is not waited for by the stop: give it its moment.
    ASSERT_TRUE(Testing::Engine::WaitUntil([&] { return events().size() >= 3; }, 10s));
    // The comparison is exact in number and order, so an event sent twice would fail it too.
    EXPECT_EQ(events(), (std::vector<std::int32_t>{2, 1, 3})); // started, completed, stopped
}

// Through a relay that counts connect requests on their way to opentracker:
// an announce more than two minutes after the first (the tracker's clock
// moved on) connects again and succeeds.
TEST(TrackerEventsInteropTest, AUdpReannounceAfterTwoMinutesRenewsTheConnectionId) {
    if (!OpenTracker::Available())
        GTEST_SKIP() << "opentracker is not installed (scripts/install-deps.sh installs it)";
    Watchdog watchdog(120s, "udp re-announce");
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    OpenTracker tracker({hash});
    FakeUdpTracker relay("127.0.0.1", "127.0.0.3");
    const int upstream = tracker.Port();
    // Runs once for each datagram, with a socket of its own, and passes the answer back unchanged,
    // so the tracker under test talks to the real opentracker while the relay records its
    // requests.
    relay.SetScript([upstream](const std::vector<std::uint8_t>& datagram) {
        // A blocking round trip to opentracker, as a relay would make.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(upstream));
        to.sin_addr.s_addr = htonl(0x7F000001);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::vector<FakeUdpTracker::Reply> replies;
        pollfd watch{fd, POLLIN, 0};
        // After five seconds without an answer the reply list stays empty and nothing is sent
        // back, which the tracker sees as a lost datagram.
        if (::poll(&watch, 1, 5000) > 0) {
            std::vector<std::uint8_t> answer(2048);
            const auto count = ::recv(fd, answer.data(), answer.size(), 0);
            if (count > 0) {
                // Cut to the bytes received, or the answer would carry zero padding up to 2048.
                answer.resize(static_cast<std::size_t>(count));
                replies.push_back({answer});
            }
        }
        ::close(fd);
        return replies;
    });

    auto udp = Client::Tracker::UdpTracker::Create(Platform::Uri::Parse(relay.Url()));
    // Shared with the clock function, which the tracker keeps, and atomic so that the test can
    // move the time while another thread reads it.
    auto offset = std::make_shared<std::atomic<int>>(0);
    udp->SetClock(
        [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); });
    const auto announce = [&](Client::Tracker::TorrentEvent event) {
        Client::Tracker::AnnounceRequest request;
        request.InfoHash = Common::InfoHash::FromHex(hash);
        request.ClientPeerId = "-KV0600-000000000001";
        request.Port = 7001;
        request.BytesLeft = 1000;
        request.ClientEvent = event;
        return AnnounceTo(udp, request).has_value();
    };
    // Counts every connect request that passed the relay, repeats included, so a count of 1 also
    // means that no retry was needed.
    const auto connects = [&] {
        int count = 0;
        for (const auto& datagram : relay.Datagrams())
            count += FakeUdpTracker::Int32(datagram.Bytes, 8) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(announce(Client::Tracker::TorrentEvent::Started)) << udp->FailureReason();
    EXPECT_EQ(connects(), 1);
    // One second past two minutes on the tracker's clock; no real time passes, and opentracker's
    // own clock is not moved.
    offset->store(121);
    ASSERT_TRUE(announce(Client::Tracker::TorrentEvent::None)) << udp->FailureReason();
    // One more connect than before: the old connection id was not used again.
    EXPECT_EQ(connects(), 2);
    EXPECT_EQ(udp->Status(), Client::Tracker::TrackerState::Ok);
}

// opentracker lists a peer at the address its announce came from, and reads
// the info hash by RFC 3986, where a "+" is the byte 0x2B. An engine on an
// address of its own, with a torrent whose info hash holds a 0x20, must be
// handed out there, under that torrent, by both kinds of tracker.
TEST(TrackerAddressInteropTest, AnEngineOnItsOwnAddressIsListedThereUnderItsInfoHash) {
    if (!OpenTracker::Available())
        GTEST_SKIP() << "opentracker is not installed (scripts/install-deps.sh installs it)";
    Watchdog watchdog(150s, "tracker addresses and info hashes");
    // Bytes run from 0x41 in steps of 7 up to 0x41 + 133 = 0xC6, so from index 9 on they are above
    // 0x7F and need escaping in a URL.
    std::vector<std::uint8_t> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x41 + i * 7);
    // Replaces 0x56 with a space. Were it sent as "+", opentracker would read 0x2B, a hash that is
    // not on its whitelist, and the HTTP announce would fail.
    bytes[3] = 0x20;
    const Common::InfoHash hash(bytes);
    OpenTracker tracker({hash.ToHex()});
    // Raised before each use: HTTP gets 7002 and 7003, UDP 7004 and 7005. One opentracker serves
    // both rounds under one hash, so a new port keeps the first round's seed from passing for the
    // second's.
    int port = 7001;
    for (const std::string kind : {"http", "udp"}) {
        SCOPED_TRACE(kind);
        const auto uri = Platform::Uri::Parse(kind == "http" ? tracker.HttpUrl() : tracker.UdpUrl());
        // The return type is spelled out because the two branches give pointers to different
        // classes.
        const auto make = [&]() -> std::shared_ptr<Client::Tracker::Tracker> {
            if (kind == "http")
                return Client::Tracker::HTTPTracker::Create(uri);
            return Client::Tracker::UdpTracker::Create(uri);
        };
        const auto seed = make();
        const auto leech = make();
        Client::Tracker::AnnounceRequest request;
        request.InfoHash = hash;
        request.ClientPeerId = "-KV0600-000000000001";
        request.Port = ++port;
        // Nothing left to download marks this announce as the seed's; the second one has 1000
        // bytes left.
        request.BytesLeft = 0;
        request.ClientEvent = Client::Tracker::TorrentEvent::Started;
        request.LocalAddress = Platform::IPAddress::Parse("127.0.87.1");
        // Kept aside, because the request is reused for the leech and its port is overwritten
        // before the check.
        const auto seedPort = request.Port;
        ASSERT_TRUE(AnnounceTo(seed, request)) << seed->FailureReason() << "\n" << tracker.Log();

        request.ClientPeerId = "-KV0600-000000000002";
        request.Port = ++port;
        request.BytesLeft = 1000;
        request.LocalAddress = Platform::IPAddress::Parse("127.0.87.2");
        const auto peers = AnnounceTo(leech, request);
        ASSERT_TRUE(peers) << leech->FailureReason();
        // Address and port must match together. The list may hold other peers as well, such as the
        // leech itself, so the check is for presence and not for an exact list.
        EXPECT_NE(
            std::find(peers->begin(), peers->end(), "tcp://127.0.87.1:" + std::to_string(seedPort) + "/"),
            peers->end())
            << ::testing::PrintToString(*peers);
    }
}

} // namespace
