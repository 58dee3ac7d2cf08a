// Local peer discovery between two engines, each in a network namespace the
// test makes, joined by a veth pair with multicast on: the leech starts and
// listens on the group, the seed starts and announces, the leech hears it
// and dials it (a seed dials nobody), and the torrent goes across byte for
// byte. Nothing but the
// announces tells either engine of the other (the torrent has no tracker).
// Both are bench/fetch with --local-discovery; skipped with a clear message
// where namespaces cannot be made.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/NetworkNamespaces.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Fetch() {
    return std::string(HALVORN_BINARY_DIR) + "/bench/fetch";
}

TEST(LocalPeerDiscoveryIntegrationTest, TwoEnginesOnOneLinkFindEachOtherAndTransfer) {
    if (::access(Fetch().c_str(), X_OK) != 0)
        GTEST_SKIP() << "bench/fetch is not built";
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent (the torrent maker) is not installed for /usr/bin/python3";
    NetworkNamespaces link;
    if (!link.Available())
        GTEST_SKIP() << link.Reason();
    Watchdog watchdog(150s, "local peer discovery between namespaces");
    TemporaryDirectory dir("halvorn-lpd");
    const auto made = LtPeer::Make(dir / "seed", "lan.bin", 65536, {{"", 1048576 + 4321}}, "lan");

    ChildProcess leech(
        NetworkNamespaces::In(link.NameB(),
                              {Fetch(), "--listen", link.AddressB() + ":6881", "--local-discovery",
                               "--time-limit", "75", made.TorrentPath.string(), (dir / "leech").string()}),
        (dir / "leech.log").string());
    // The leech hears the group once its port 6771 is bound.
    const auto listening = [&] {
        ChildProcess ss(NetworkNamespaces::In(link.NameB(), {"/usr/bin/ss", "-Huln", "sport", "=", ":6771"}),
                        "/dev/null");
        return ss.ReadLine(Clock::now() + 10s).has_value();
    };
    const auto until = Clock::now() + 60s;
    while (!listening() && Clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ChildProcess seed(
        NetworkNamespaces::In(link.NameA(),
                              {Fetch(), "--listen", link.AddressA() + ":6881", "--seed", "--local-discovery",
                               "--time-limit", "90", made.TorrentPath.string(), (dir / "seed").string()}),
        (dir / "seed.log").string());
    const auto complete = leech.WaitForLine("complete", Clock::now() + 90s);
    const auto code = leech.WaitExit(Clock::now() + 30s);
    std::ifstream log(dir / "leech.log");
    ASSERT_TRUE(complete && code && *code == 0)
        << "the leech did not finish: " << std::string(std::istreambuf_iterator<char>(log), {});
    EXPECT_EQ(CompareTrees(made.DataRoot, dir / "leech" / "lan.bin"), "");
    seed.Kill();
}

} // namespace
