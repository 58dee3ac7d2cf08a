// The engine against Debian's rtorrent 0.9 (libtorrent 0.13) on loopback: a
// magnet link's metadata and data come from an rtorrent seed given to the
// fetch driver by address, and an rtorrent leech finds the engine, listening
// on an address of its own, through opentracker alone.
// rtorrent runs without its terminal interface, DHT and peer exchange off,
// from an rc file in the test's scratch folder; every transfer is checked
// byte for byte.
//
// Each peer has its own 127.0.0.x. Every child process is stopped by its pid
// on every path, and a watchdog ends the test when it overruns.
#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/client/tracker/TrackerState.hpp"
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/engine/client/tracker/OpenTracker.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FreePort.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* RTorrentProgram = "/usr/bin/rtorrent";

std::string Fetch() {
    return std::string(HALVORN_BINARY_DIR) + "/bench/fetch";
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// rtorrent with one torrent, started at once: it seeds what it finds complete
// in the download folder after its hash check, and leeches the rest.
class RTorrent {
public:
    RTorrent(const std::filesystem::path& root, const std::string& address, int port,
             const std::filesystem::path& torrent, const std::filesystem::path& download)
        : root_(root) {
        std::filesystem::create_directories(root / "session");
        std::filesystem::create_directories(download);
        {
            std::ofstream rc(root / "rtorrent.rc");
            rc << "system.daemon.set = true\n"
               << "network.bind_address.set = " << address << "\n"
               << "network.local_address.set = " << address << "\n"
               << "network.port_range.set = " << port << "-" << port << "\n"
               << "network.port_random.set = no\n"
               << "dht.mode.set = disable\n"
               << "protocol.pex.set = no\n"
               << "trackers.use_udp.set = no\n"
               << "session.path.set = " << (root / "session").string() << "\n"
               << "directory.default.set = " << download.string() << "\n"
               << "log.open_file = \"main\", \"" << (root / "rtorrent.log").string() << "\"\n"
               << "log.add_output = \"info\", \"main\"\n"
               << "load.start_verbose = \"" << torrent.string() << "\"\n";
        }
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{RTorrentProgram, "-n", "-o",
                                     "import=" + (root / "rtorrent.rc").string()},
            (root / "rtorrent.err").string());
    }

    ~RTorrent() { process_->Kill(); }

    std::string Diagnostics() const {
        return "rtorrent log:\n" + ReadAll(root_ / "rtorrent.log") + ReadAll(root_ / "rtorrent.err");
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<ChildProcess> process_;
};

class RTorrentInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(RTorrentProgram, X_OK) != 0)
            GTEST_SKIP() << RTorrentProgram << " is not installed (scripts/install-deps.sh installs it)";
        if (::access(Fetch().c_str(), X_OK) != 0)
            GTEST_SKIP() << "bench/fetch is not built";
        if (!LtPeer::Available())
            GTEST_SKIP() << "python3-libtorrent (the torrent maker) is not installed for /usr/bin/python3";
    }

    TemporaryDirectory Dir{"halvorn-rtorrent"};
};

// A peer without the metadata must not send a "metadata_size" of 0 in its
// extended handshake: rtorrent hangs up on it, and the link never resolves.
TEST_F(RTorrentInteropTest, AMagnetLinkResolvesAndDownloadsFromAnRTorrentSeed) {
    Watchdog watchdog(200s, "rtorrent seed, magnet link");
    const std::vector<LtFile> files{{"a.bin", 1048576 + 7}, {"empty", 0}, {"sub/b.bin", 300001}};
    // rtorrent takes no torrent without a tracker; nobody answers at this one.
    const auto made = LtPeer::Make(Dir / "seed", "from-rtorrent", 32768, files, "rtorrent",
                                   {"http://127.0.88.9:9/announce"});
    const std::string address = "127.0.88.1";
    const int port = FreeTcpPort(address);
    RTorrent seed(Dir / "rtorrent", address, port, made.TorrentPath, Dir / "seed");

    // Dialled before rtorrent has checked its data: the first tries may be refused.
    ChildProcess fetch({Fetch(), "--listen", "127.0.88.2:0", "--time-limit", "120",
                        "magnet:?xt=urn:btih:" + made.InfoHashHex, (Dir / "ours").string(),
                        address + ":" + std::to_string(port)},
                       (Dir / "fetch.log").string());
    const auto metadata = fetch.WaitForLine("metadata", Clock::now() + 130s);
    const auto complete = metadata ? fetch.WaitForLine("complete", Clock::now() + 130s) : std::nullopt;
    const auto code = fetch.WaitExit(Clock::now() + 30s);
    if (!code)
        fetch.Kill();
    ASSERT_TRUE(metadata && complete && code == 0) << "fetch: " << ReadAll(Dir / "fetch.log") << "\n"
                                                   << seed.Diagnostics();
    EXPECT_EQ(CompareTrees(made.DataRoot, Dir / "ours" / "from-rtorrent"), "");
}

// The tracker lists the engine at the address its announce leaves from: with
// a listen address of its own that must be the listen address, or rtorrent
// dials an address where nobody listens.
TEST_F(RTorrentInteropTest, AnRTorrentLeechFindsTheEngineOnItsOwnAddressThroughTheTracker) {
    if (!OpenTracker::Available())
        GTEST_SKIP() << "opentracker is not installed (scripts/install-deps.sh installs it)";
    Watchdog watchdog(200s, "rtorrent leech through a tracker");
    const int trackerPort = OpenTracker::FreePort();
    const auto made = LtPeer::Make(Dir / "seed", "to-rtorrent.bin", 65536, {{"", 2 * 1048576 + 1}},
                                   "rtorrent", {OpenTracker::HttpUrl("127.0.0.1", trackerPort)});
    OpenTracker tracker({made.InfoHashHex}, trackerPort);
    // Seeding, and listed by the tracker, before rtorrent asks it for peers:
    // opentracker would have it wait half an hour for the next answer.
    EngineHarness ours({"127.0.88.3"}, made.TorrentPath, Dir / "seed");
    ours.Start();
    ASSERT_TRUE(ours.WaitForState(Kelvane::Common::TorrentState::Seeding, Clock::now() + 60s));
    const auto listed = [&] {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (ours.Manager->TrackerManager()->PrimaryTrackerStatus() ==
                Kelvane::Client::Tracker::TrackerState::Ok)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(listed()) << tracker.Log();

    const std::string address = "127.0.88.4";
    RTorrent leech(Dir / "rtorrent", address, FreeTcpPort(address), made.TorrentPath, Dir / "theirs");
    const auto target = Dir / "theirs" / "to-rtorrent.bin";
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline && CompareTrees(made.DataRoot, target) != "")
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(CompareTrees(made.DataRoot, target), "") << leech.Diagnostics() << tracker.Log();
}

} // namespace
