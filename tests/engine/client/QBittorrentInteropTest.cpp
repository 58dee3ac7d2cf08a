// The engine against qbittorrent-nox 4.5 from Debian on loopback, both ways:
// the engine downloads from a qBittorrent seed it is given by address, and
// seeds to a qBittorrent leech that is told the engine's address through the
// Web API. qBittorrent requires encryption (or, in one case each way, refuses
// it), while the engine allows both and tries plain text first, so the
// engine finds out per peer what it takes. The engine is told about the
// seed before qBittorrent is even started: it must keep dialling while the
// seed refuses connections and then hangs up on them (no torrent yet).
// Every transfer is checked byte for byte against the generated source.
//
// Each side has its own 127.0.0.x; no tracker, DHT, local discovery or
// peer exchange. A watchdog ends the test (and qBittorrent, by its pid) when
// it overruns.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/QBittorrent.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Kelvane::Client::Encryption::EncryptionTypes;
using Kelvane::Common::TorrentState;

enum class Way { EngineDownloads, EngineSeeds };

struct QBittorrentCase {
    const char* Name;
    Way Direction;
    QBittorrent::Encryption PeerEncryption;
    std::vector<LtFile> Files;
};

const QBittorrentCase Cases[] = {
    {"DownloadEncryptionRequired",
     Way::EngineDownloads,
     QBittorrent::Encryption::Require,
     {{"a.bin", 1048576 + 7}, {"sub/b.bin", 2 * 1048576 + 100}, {"c.txt", 5}}},
    {"DownloadPlainOnly", Way::EngineDownloads, QBittorrent::Encryption::Disabled, {{"", 3 * 1048576 + 999}}},
    {"SeedEncryptionRequired",
     Way::EngineSeeds,
     QBittorrent::Encryption::Require,
     {{"a.bin", 1048576 + 7}, {"sub/b.bin", 2 * 1048576 + 100}, {"c.txt", 5}}},
    {"SeedPlainOnly", Way::EngineSeeds, QBittorrent::Encryption::Disabled, {{"", 3 * 1048576 + 999}}},
};

constexpr auto TransferDeadline = 120s;

std::string EngineAddress(std::size_t index) {
    return "127.0.83." + std::to_string(10 + index);
}
std::string QBittorrentAddress(std::size_t index) {
    return "127.0.83." + std::to_string(110 + index);
}

class QBittorrentInteropTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!QBittorrent::Installed())
            GTEST_SKIP() << QBittorrent::Program << " or " << QBittorrent::Curl
                         << " is not installed (scripts/install-deps.sh installs them)";
        if (!LtPeer::Available())
            GTEST_SKIP() << "python3-libtorrent (the torrent maker) is not installed for /usr/bin/python3";
    }
};

TEST_P(QBittorrentInteropTest, TransfersEveryByte) {
    const std::size_t index = GetParam();
    const QBittorrentCase& c = Cases[index];
    Watchdog watchdog(240s, std::string("QBittorrentInteropTest.") + c.Name);
    TemporaryDirectory scratch("halvorn-qbittorrent");
    const auto source = scratch / "source";
    const auto target = scratch / "target";
    const std::string name = std::string("qbt-") + c.Name;
    const LtTorrent torrent = LtPeer::Make(source, name, 65536, c.Files);
    const auto dataIn = [&](const std::filesystem::path& folder) { return folder / name; };

    QBittorrent qbittorrent({QBittorrentAddress(index), scratch / "profile", c.PeerEncryption});
    EngineHarness::Options engineOptions{EngineAddress(index), EncryptionTypes::All, false};

    if (c.Direction == Way::EngineDownloads) {
        EngineHarness engine(engineOptions, torrent.TorrentPath, target);
        engine.Start();
        ASSERT_TRUE(engine.WaitForState(TorrentState::Downloading, Clock::now() + 30s))
            << "state " << static_cast<int>(engine.Manager->State());
        // Told before the seed runs: the first dials are refused.
        engine.AddPeer(qbittorrent.HostPort());
        std::this_thread::sleep_for(1s);

        if (!qbittorrent.Start(Clock::now() + 30s))
            GTEST_SKIP() << "qbittorrent-nox could not be started: " << qbittorrent.Diagnostics();
        ASSERT_TRUE(qbittorrent.AddTorrent(torrent.TorrentPath, source)) << qbittorrent.Diagnostics();
        ASSERT_TRUE(qbittorrent.WaitComplete(torrent.InfoHashHex, Clock::now() + 60s))
            << "qBittorrent did not vouch for its data\n"
            << qbittorrent.Diagnostics();

        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + TransferDeadline))
            << "the engine did not complete the download; state " << static_cast<int>(engine.Manager->State())
            << "\n"
            << qbittorrent.Diagnostics();
        engine.Shutdown();
        EXPECT_EQ(engine.ShutdownFailure(), "");
        EXPECT_EQ(CompareTrees(torrent.DataRoot, dataIn(target)), "");
    } else {
        EngineHarness engine(engineOptions, torrent.TorrentPath, source);
        engine.Start();
        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + 60s))
            << "the engine did not vouch for its data; state " << static_cast<int>(engine.Manager->State());

        if (!qbittorrent.Start(Clock::now() + 30s))
            GTEST_SKIP() << "qbittorrent-nox could not be started: " << qbittorrent.Diagnostics();
        ASSERT_TRUE(qbittorrent.AddTorrent(torrent.TorrentPath, target)) << qbittorrent.Diagnostics();
        // The torrent is known to it once its info answers.
        ASSERT_TRUE([&] {
            const auto deadline = Clock::now() + 30s;
            while (Clock::now() < deadline) {
                if (qbittorrent.Info(torrent.InfoHashHex))
                    return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        }()) << qbittorrent.Diagnostics();
        ASSERT_TRUE(qbittorrent.AddPeer(torrent.InfoHashHex, engine.ListenHostPort()))
            << qbittorrent.Diagnostics();
        ASSERT_TRUE(qbittorrent.WaitComplete(torrent.InfoHashHex, Clock::now() + TransferDeadline))
            << "qBittorrent did not complete the download\n"
            << qbittorrent.Diagnostics();
        EXPECT_EQ(engine.Manager->State(), TorrentState::Seeding);
        // Its files are whole once it says it is done and has checked them.
        qbittorrent.Kill();
        engine.Shutdown();
        EXPECT_EQ(engine.ShutdownFailure(), "");
        EXPECT_EQ(CompareTrees(torrent.DataRoot, dataIn(target)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(QBittorrent, QBittorrentInteropTest,
                         ::testing::Range<std::size_t>(0, std::size(Cases)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return Cases[info.param].Name;
                         });

} // namespace
