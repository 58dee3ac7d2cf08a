// transmission-daemon finds the engine through a tracker and downloads from
// it. Transmission never dials peers on 127/8, so this runs on a private
// link: two network namespaces the test makes, joined by a veth pair. In
// the first, opentracker and the engine seeding (bench/fetch --seed); in the
// second, transmission-daemon with DHT, local discovery, peer exchange and
// uTP off, taking the torrent from its watch folder (with uTP on it aborts
// its own fall-back to TCP and waits 15 minutes: docs/ARCHITECTURE.md,
// "uTP"). Skipped with a clear message where namespaces cannot be made.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/engine/client/tracker/OpenTracker.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/NetworkNamespaces.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* Transmission = "/usr/bin/transmission-daemon";

std::string Fetch() {
    return std::string(HALVORN_BINARY_DIR) + "/bench/fetch";
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class TransmissionInteropTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TransmissionInteropTest, TransmissionFindsTheEngineThroughTheTrackerAlone) {
    for (const char* program : {Transmission, OpenTracker::Program})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    if (::access(Fetch().c_str(), X_OK) != 0)
        GTEST_SKIP() << "bench/fetch is not built";
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (the torrent maker) is not installed for /usr/bin/python3";
    NetworkNamespaces link;
    if (!link.Available())
        GTEST_SKIP() << link.Reason();
    Watchdog watchdog(170s, "transmission through a tracker");
    TemporaryDirectory dir("halvorn-transmission");
    const int port = 6969; // the namespace is new: nothing else holds it
    const std::string url = GetParam() == "udp" ? OpenTracker::UdpUrl(link.AddressA(), port)
                                                : OpenTracker::HttpUrl(link.AddressA(), port);
    const auto made = LtPeer::Make(dir / "seed", "to-transmission.bin", 65536, {{"", 2 * 1048576 + 99}},
                                   "transmission", {url});
    OpenTracker tracker({made.InfoHashHex}, port, link.AddressA(), NetworkNamespaces::In(link.NameA(), {}));

    ChildProcess seed(
        NetworkNamespaces::In(link.NameA(),
                              {Fetch(), "--listen", link.AddressA() + ":6881", "--seed", "--time-limit",
                               "120", made.TorrentPath.string(), (dir / "seed").string()}),
        (dir / "seed.log").string());
    ASSERT_TRUE(seed.WaitForLine("ready", Clock::now() + 60s)) << ReadAll(dir / "seed.log");

    const auto config = dir / "transmission";
    const auto watch = dir / "watch";
    const auto download = dir / "download";
    for (const auto& folder : {config, watch, download})
        std::filesystem::create_directories(folder);
    {
        std::ofstream settings(config / "settings.json");
        settings << "{\n"
                 << "  \"dht-enabled\": false,\n  \"lpd-enabled\": false,\n  \"pex-enabled\": false,\n"
                 << "  \"utp-enabled\": false,\n  \"port-forwarding-enabled\": false,\n"
                 << "  \"rpc-enabled\": false,\n  \"peer-port\": 51413,\n"
                 << "  \"bind-address-ipv4\": \"" << link.AddressB() << "\",\n"
                 << "  \"download-dir\": \"" << download.string() << "\",\n"
                 << "  \"incomplete-dir-enabled\": false,\n  \"rename-partial-files\": true,\n"
                 << "  \"watch-dir-enabled\": true,\n  \"watch-dir\": \"" << watch.string() << "\",\n"
                 << "  \"message-level\": 2\n}\n";
    }
    std::filesystem::copy_file(made.TorrentPath, watch / "to-transmission.torrent");
    ChildProcess transmission(
        NetworkNamespaces::In(link.NameB(), {Transmission, "-f", "-g", config.string(), "-e",
                                             (dir / "transmission.log").string()}),
        (dir / "transmission.err").string());

    const auto deadline = Clock::now() + 120s;
    const auto target = download / "to-transmission.bin";
    while (Clock::now() < deadline && CompareTrees(made.DataRoot, target) != "")
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(CompareTrees(made.DataRoot, target), "")
        << "transmission log:\n"
        << ReadAll(dir / "transmission.log") << ReadAll(dir / "transmission.err") << "\nseed:\n"
        << ReadAll(dir / "seed.log") << tracker.Log();
    transmission.Kill();
    seed.Kill();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransmissionInteropTest,
                         ::testing::Values(std::string("http"), std::string("udp")),
                         [](const auto& info) { return info.param; });

} // namespace
