// The engine against python3-libtorrent 2.0.8 on loopback, both ways: the
// engine downloads from a libtorrent seed it is given by address, and a
// libtorrent leech downloads from the engine seeding. Plain and enciphered
// (libtorrent forcing RC4 or header-only MSE), one-file and multi-file, and
// torrents of only a few pieces. Every transfer is checked byte for byte
// against the generated source, and libtorrent's own view of the connection
// tells whether it really was enciphered.
//
// No tracker, DHT or local discovery: each peer has its own 127.0.0.x and is
// told the other's address. The libtorrent peer ends itself at its time limit,
// a watchdog ends the test beyond that, and both stop only the pid they started.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Kelvane::Client::Encryption::EncryptionTypes;
using Kelvane::Common::TorrentState;

enum class Direction { EngineDownloads, EngineSeeds };

struct InteropCase {
    const char* Name;
    Direction Way;
    const char* TorrentName;
    int PieceSize;
    std::vector<LtFile> Files;
    const char* LtEncryption; // lt_peer.py --encryption
    EncryptionTypes EngineAllowed;
    bool EnginePrefersEncryption;
    const char* ExpectedWire; // what libtorrent must see: plain, rc4, header; null: either
};

// A layout with the awkward parts of real torrents: files that end inside a
// piece, a piece spanning three files, an empty file, a short last piece.
const std::vector<LtFile> MultiFile{
    {"a.bin", 1048576 + 7}, {"sub/b.bin", 2 * 1048576 + 100}, {"c.bin", 0}, {"sub/deeper/d.txt", 5}};

const InteropCase Cases[] = {
    {"DownloadPlain",
     Direction::EngineDownloads,
     "plain.bin",
     262144,
     {{"", 4 * 1048576 + 12345}},
     "plain",
     EncryptionTypes::All,
     false,
     "plain"},
    {"DownloadForcedRc4MultiFile", Direction::EngineDownloads, "rc4-multi", 65536, MultiFile, "rc4",
     EncryptionTypes::All, true, "rc4"},
    {"DownloadForcedHeaderOnly",
     Direction::EngineDownloads,
     "header.bin",
     32768,
     {{"", 1048576 + 3}},
     "header",
     EncryptionTypes::All,
     true,
     "header"},
    {"SeedPlain",
     Direction::EngineSeeds,
     "seed-plain.bin",
     131072,
     {{"", 3 * 1048576 + 999}},
     "plain",
     EncryptionTypes::All,
     false,
     "plain"},
    {"SeedForcedRc4MultiFile", Direction::EngineSeeds, "seed-rc4-multi", 65536, MultiFile, "rc4",
     EncryptionTypes::All, false, "rc4"},
    {"SeedForcedHeaderOnly",
     Direction::EngineSeeds,
     "seed-header.bin",
     32768,
     {{"", 1048576 + 3}},
     "header",
     EncryptionTypes::All,
     false,
     "header"},
    // Fewer than ten pieces: a one-byte bit field, end game from the start.
    {"DownloadFewPieces",
     Direction::EngineDownloads,
     "few.bin",
     16384,
     {{"", 40000}},
     "plain",
     EncryptionTypes::All,
     false,
     "plain"},
    {"SeedFewPieces",
     Direction::EngineSeeds,
     "few-seed.bin",
     16384,
     {{"", 40000}},
     "plain",
     EncryptionTypes::All,
     false,
     "plain"},
    {"DownloadOnePieceMultiFile",
     Direction::EngineDownloads,
     "one-piece",
     32768,
     {{"x.bin", 1000}, {"y.bin", 2000}},
     "enabled",
     EncryptionTypes::All,
     false,
     nullptr},
    {"SeedOnePieceMultiFile",
     Direction::EngineSeeds,
     "one-piece-seed",
     32768,
     {{"x.bin", 1000}, {"y.bin", 2000}},
     "enabled",
     EncryptionTypes::All,
     false,
     nullptr},
};

constexpr int PeerTimeLimitSeconds = 90;
constexpr auto TransferDeadline = 75s;
constexpr auto WatchdogLimit = std::chrono::seconds(PeerTimeLimitSeconds + 60);

// Each case its own pair of addresses, so no two peers of the run share one.
std::string EngineAddress(std::size_t index) {
    return "127.0.80." + std::to_string(10 + index);
}
std::string LtAddress(std::size_t index) {
    return "127.0.80." + std::to_string(110 + index);
}

class PeerWireInteropTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!LtPeer::Available())
            GTEST_SKIP() << "/usr/bin/python3 with python3-libtorrent is not installed";
    }
};

void ExpectWire(const InteropCase& c, LtPeer& lt) {
    if (c.ExpectedWire == nullptr)
        return;
    // The "peer" line comes within one poll of libtorrent's loop.
    auto kinds = lt.PeerEncryptionsSoFar();
    if (kinds.empty())
        kinds = lt.PeerEncryptions(Clock::now() + 2s);
    ASSERT_FALSE(kinds.empty()) << "libtorrent reported no connected peer\n" << lt.Diagnostics();
    for (const auto& kind : kinds)
        EXPECT_EQ(kind, c.ExpectedWire) << "libtorrent saw a connection enciphered as " << kind;
}

TEST_P(PeerWireInteropTest, TransfersEveryByte) {
    const std::size_t index = GetParam();
    const InteropCase& c = Cases[index];
    Watchdog watchdog(WatchdogLimit, std::string("PeerWireInteropTest.") + c.Name);
    TemporaryDirectory scratch("halvorn-interop");
    const auto source = scratch / "source";
    const auto target = scratch / "target";
    const LtTorrent torrent = LtPeer::Make(source, c.TorrentName, c.PieceSize, c.Files);

    EngineHarness::Options engineOptions{EngineAddress(index), c.EngineAllowed, c.EnginePrefersEncryption};
    LtPeer::Options ltOptions;
    ltOptions.Torrent = torrent.TorrentPath;
    ltOptions.ListenAddress = LtAddress(index);
    ltOptions.Encryption = c.LtEncryption;
    ltOptions.TimeLimitSeconds = PeerTimeLimitSeconds;

    if (c.Way == Direction::EngineDownloads) {
        ltOptions.Mode = LtPeer::Role::Seed;
        ltOptions.Data = source;
        LtPeer seed(ltOptions, Clock::now() + 60s);

        EngineHarness engine(engineOptions, torrent.TorrentPath, target);
        engine.Start();
        // Nothing on disk: the check fails every piece and the download begins.
        ASSERT_TRUE(engine.WaitForState(TorrentState::Downloading, Clock::now() + 30s))
            << "state " << static_cast<int>(engine.Manager->State());
        engine.AddPeer(LtAddress(index) + ":" + std::to_string(seed.Port()));
        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + TransferDeadline))
            << "the engine did not complete the download; state " << static_cast<int>(engine.Manager->State())
            << "\n"
            << seed.Diagnostics();
        ExpectWire(c, seed);
        // Stopping closes the files: what is compared is what the engine wrote.
        engine.Shutdown();
        EXPECT_EQ(engine.ShutdownFailure(), "");
        EXPECT_EQ(CompareTrees(torrent.DataRoot, target / c.TorrentName), "");
    } else {
        EngineHarness engine(engineOptions, torrent.TorrentPath, source);
        engine.Start();
        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + 60s))
            << "the engine did not vouch for its data; state " << static_cast<int>(engine.Manager->State());

        ltOptions.Mode = LtPeer::Role::Leech;
        ltOptions.Data = target;
        ltOptions.Peer = engine.ListenHostPort();
        LtPeer leech(ltOptions, Clock::now() + 60s);
        const auto complete = leech.WaitComplete(Clock::now() + TransferDeadline);
        ASSERT_TRUE(complete) << "libtorrent did not complete the download\n" << leech.Diagnostics();
        std::int64_t size = 0;
        for (const auto& file : c.Files)
            size += file.Length;
        EXPECT_EQ(complete->second, size);
        ExpectWire(c, leech);
        // The leech leaves once complete; its files are whole once it has.
        EXPECT_EQ(leech.Process().WaitExit(Clock::now() + 20s), 0) << leech.Diagnostics();
        EXPECT_EQ(engine.Manager->State(), TorrentState::Seeding);
        engine.Shutdown();
        EXPECT_EQ(engine.ShutdownFailure(), "");
        EXPECT_EQ(CompareTrees(torrent.DataRoot, target / c.TorrentName), "");
    }
}

INSTANTIATE_TEST_SUITE_P(LibTorrent, PeerWireInteropTest, ::testing::Range<std::size_t>(0, std::size(Cases)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return Cases[info.param].Name;
                         });

} // namespace
