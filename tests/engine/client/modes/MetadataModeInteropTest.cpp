// Magnet links against python3-libtorrent on loopback, both ways: the engine,
// given only an info hash and a libtorrent seed's address, fetches the info
// dictionary over ut_metadata, writes the .torrent (whose info hash must
// match), then downloads every byte; and a libtorrent leech started from a
// magnet link fetches the metadata from the engine seeding. Torrents with
// many files, so the info dictionary spans several 16 KiB metadata pieces,
// and a one-file torrent whose dictionary is a single short piece.
//
// libtorrent asks for every piece it misses and gets a reject for a piece
// outside the metadata (tested against a raw peer in the integration test);
// here the data path is what must hold. The fetch driver's magnet form does
// the same end to end: "metadata SECONDS", SAVE_DIR/INFOHASH.torrent, the
// data, "complete SECONDS BYTES".
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef HALVORN_BINARY_DIR
#error "HALVORN_BINARY_DIR must name the build tree"
#endif

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kelvane::Common::TorrentState;

// Names the side that starts with nothing but the magnet link. With EngineFetches libtorrent seeds
// and the engine has to obtain the info dictionary; with EngineServes the engine holds the full
// torrent and a libtorrent leech obtains the dictionary from it.
enum class Way { EngineFetches, EngineServes };

struct MagnetCase {
    const char* Name;
    Way Direction;
    const char* TorrentName;
    int PieceSize;
    int FileCount; // 0: one file of OneFileLength bytes
    std::int64_t OneFileLength;
};

// The position in this table matters as well as the content: the test parameter is the index, and
// the loopback addresses are derived from it. The one-file lengths are deliberately uneven. 3 *
// 1048576 + 17 bytes in pieces of 65536 make 48 full pieces and a last piece of 17 bytes; 1048576
// + 5 make 16 full pieces and one of 5 bytes.
const MagnetCase Cases[] = {
    {"FetchManyFiles", Way::EngineFetches, "many-files", 32768, 900, 0},
    {"FetchOneFile", Way::EngineFetches, "one.bin", 65536, 0, 3 * 1048576 + 17},
    {"ServeManyFiles", Way::EngineServes, "many-served", 32768, 900, 0},
    {"ServeOneFile", Way::EngineServes, "one-served.bin", 65536, 0, 1048576 + 5},
};

// Builds the file list for a case. A FileCount of 0 gives a single entry with an empty path, so
// the file takes its name from the torrent itself; otherwise the files are spread over seven
// folders.
std::vector<LtFile> FilesOf(const MagnetCase& c) {
    if (c.FileCount == 0)
        return {{"", c.OneFileLength}};
    std::vector<LtFile> files;
    for (int i = 0; i < c.FileCount; ++i) {
        const std::string folder = "folder-" + std::to_string(i % 7);
        // The long names are there to swell the info dictionary, not the data. Lengths stay
        // between 700 and 3199 bytes and rarely line up with piece borders: file 100 gets 700 +
        // 3700 % 2500 = 1900 bytes.
        files.push_back(
            {folder + "/file with a long name number " + std::to_string(i) + ".dat", 700 + (i * 37) % 2500});
    }
    return files;
}

// The link carries the info hash and nothing else, no tracker and no peer address, so the side
// that starts from it can reach its peer only through the address the test hands over.
std::string MagnetOf(const LtTorrent& torrent) {
    return "magnet:?xt=urn:btih:" + torrent.InfoHashHex;
}

// Limit given to the libtorrent process. The watchdogs add 60 seconds to it, so a stuck peer
// should run into its own limit before the whole test is ended.
constexpr int PeerTimeLimitSeconds = 120;

std::string EngineAddress(std::size_t index) {
    return "127.0.81." + std::to_string(10 + index);
}
std::string LtAddress(std::size_t index) {
    return "127.0.81." + std::to_string(110 + index);
}

class MetadataModeInteropTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!LtPeer::Available())
            GTEST_SKIP() << "/usr/bin/python3 with python3-libtorrent is not installed";
    }
};

TEST_P(MetadataModeInteropTest, MagnetLinkBecomesTheWholeTorrent) {
    const std::size_t index = GetParam();
    const MagnetCase& c = Cases[index];
    Watchdog watchdog(std::chrono::seconds(PeerTimeLimitSeconds + 60),
                      std::string("MetadataModeInteropTest.") + c.Name);
    TemporaryDirectory scratch("halvorn-magnet");
    const auto source = scratch / "source";
    const auto target = scratch / "target";
    const auto files = FilesOf(c);
    const LtTorrent torrent = LtPeer::Make(source, c.TorrentName, c.PieceSize, files);
    const auto original = Kelvane::Common::Torrent::Load(torrent.TorrentPath.string());
    // More than 3 * 16384 = 49152 bytes means at least four metadata pieces. Without this check a
    // shorter file list could quietly turn the case into a one-piece exchange.
    if (c.FileCount > 0) {
        ASSERT_GT(original->InfoBytes().size(), 3u * 16384u)
            << "the info dictionary should span several pieces";
    }

    LtPeer::Options ltOptions;
    ltOptions.ListenAddress = LtAddress(index);
    ltOptions.TimeLimitSeconds = PeerTimeLimitSeconds;
    EngineHarness::Options engineOptions{EngineAddress(index)};

    if (c.Direction == Way::EngineFetches) {
        ltOptions.Mode = LtPeer::Role::Seed;
        ltOptions.Torrent = torrent.TorrentPath;
        ltOptions.Data = source;
        // The seed has to be running before the engine is pointed at it, because its port is read
        // from the process further down.
        LtPeer seed(ltOptions, Clock::now() + 60s);

        std::filesystem::create_directories(target);
        const auto torrentSave = target / "fetched.torrent";
        EngineHarness engine(engineOptions, Kelvane::Common::MagnetLink(MagnetOf(torrent)), target,
                             torrentSave);
        engine.Start();
        // With only an info hash the engine cannot know files or pieces yet, so it must start in
        // Metadata rather than in a hashing or downloading state.
        ASSERT_EQ(engine.Manager->State(), TorrentState::Metadata);
        engine.AddPeer(LtAddress(index) + ":" + std::to_string(seed.Port()));
        // One wait covers both phases, since Seeding is reached only after the metadata has
        // arrived and the data is complete.
        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + 90s))
            << "state " << static_cast<int>(engine.Manager->State()) << "\n"
            << seed.Diagnostics();

        // The saved file is read back from disk instead of trusting the engine's memory. Comparing
        // the raw info bytes as well as the hash shows that the dictionary was written unchanged.
        const auto written = Kelvane::Common::Torrent::Load(torrentSave.string());
        EXPECT_EQ(written->InfoHash(), original->InfoHash());
        EXPECT_EQ(written->InfoBytes(), original->InfoBytes());
        EXPECT_EQ(written->CreatedBy(), "Halvorn");
        // Written whole under a temporary name, then renamed: nothing else is left.
        int entries = 0;
        // A name starting with a dot counts as 100, so a leftover hidden file cannot pass for one
        // of the two expected entries: the .torrent, the data and one hidden file would give 102.
        for (const auto& entry : std::filesystem::directory_iterator(target))
            entries += entry.path().filename().string().starts_with(".") ? 100 : 1;
        EXPECT_EQ(entries, 2) << "the .torrent and the data, no temporary file";

        engine.Shutdown();
        EXPECT_EQ(engine.ShutdownFailure(), "");
        EXPECT_EQ(CompareTrees(torrent.DataRoot, target / c.TorrentName), "");
    } else {
        EngineHarness engine(engineOptions, torrent.TorrentPath, source);
        engine.Start();
        // The engine must have reached Seeding before the leech starts, so that it can offer both
        // the info dictionary and every piece from the first contact.
        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + 60s));

        ltOptions.Mode = LtPeer::Role::Leech;
        ltOptions.Magnet = MagnetOf(torrent);
        ltOptions.Data = target;
        ltOptions.Peer = engine.ListenHostPort();
        LtPeer leech(ltOptions, Clock::now() + 60s);
        // Metadata and data are awaited separately here, so a failure shows which of the two
        // phases got stuck.
        ASSERT_TRUE(leech.WaitMetadata(Clock::now() + 60s)) << leech.Diagnostics();
        const auto complete = leech.WaitComplete(Clock::now() + 90s);
        ASSERT_TRUE(complete) << "libtorrent did not complete the download\n" << leech.Diagnostics();
        EXPECT_EQ(complete->second, original->Size());
        EXPECT_EQ(leech.Process().WaitExit(Clock::now() + 20s), 0) << leech.Diagnostics();
        engine.Shutdown();
        EXPECT_EQ(engine.ShutdownFailure(), "");
        EXPECT_EQ(CompareTrees(torrent.DataRoot, target / c.TorrentName), "");
    }
}

// Range excludes its upper end, so the four cases give the indices 0 to 3. The name generator puts
// Name into the test name, which is why the names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(LibTorrent, MetadataModeInteropTest,
                         ::testing::Range<std::size_t>(0, std::size(Cases)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return Cases[info.param].Name;
                         });

class FetchDriverMagnetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LtPeer::Available())
            GTEST_SKIP() << "/usr/bin/python3 with python3-libtorrent is not installed";
    }
};

// Runs the fetch program as a child process and judges it by its output lines, its exit code and
// the files it leaves. The seed is the same kind of libtorrent process as above.
TEST_F(FetchDriverMagnetTest, FetchesTheMetadataWritesTheTorrentAndDownloads) {
    Watchdog watchdog(std::chrono::seconds(PeerTimeLimitSeconds + 60),
                      "FetchDriverMagnetTest.FetchesTheMetadataWritesTheTorrentAndDownloads");
    TemporaryDirectory scratch("halvorn-magnet-fetch");
    const auto source = scratch / "source";
    const auto target = scratch / "target";
    std::vector<LtFile> files;
    for (int i = 0; i < 400; ++i)
        files.push_back({"d" + std::to_string(i % 5) + "/a file called " + std::to_string(i) + ".bin",
                         1000 + (i * 53) % 3000});
    const LtTorrent torrent = LtPeer::Make(source, "driven", 16384, files);
    const auto original = Kelvane::Common::Torrent::Load(torrent.TorrentPath.string());
    ASSERT_GT(original->InfoBytes().size(), 16384u) << "the info dictionary should span several pieces";

    LtPeer::Options ltOptions;
    ltOptions.Mode = LtPeer::Role::Seed;
    ltOptions.Torrent = torrent.TorrentPath;
    ltOptions.Data = source;
    ltOptions.ListenAddress = "127.0.81.201";
    ltOptions.TimeLimitSeconds = PeerTimeLimitSeconds;
    LtPeer seed(ltOptions, Clock::now() + 60s);

    // Options come first, then the magnet link, the save directory and the peer address. Port 0
    // lets the system pick a free port for the driver. Its own limit of 100 seconds lies below the
    // 110 seconds a read may wait, so it can give up and report before the reader does.
    ChildProcess fetch({HALVORN_BINARY_DIR "/bench/fetch", "--listen", "127.0.81.200:0", "--time-limit",
                        "100", MagnetOf(torrent), target.string(),
                        "127.0.81.201:" + std::to_string(seed.Port())},
                       (scratch / "fetch.log").string());
    std::optional<double> metadataAt;
    std::optional<std::vector<std::string>> complete;
    // The deadline is computed anew for each line, so it bounds the silence between lines and not
    // the whole run; the watchdog bounds that. The loop ends when ReadLine has no further line to
    // give.
    while (auto line = fetch.ReadLine(Clock::now() + 110s)) {
        const auto words = ChildProcess::Split(*line);
        // Both the word count and the first word must match, so other output is skipped. If a line
        // appeared twice, the later one would count.
        if (words.size() == 2 && words[0] == "metadata")
            metadataAt = std::stod(words[1]);
        else if (words.size() == 3 && words[0] == "complete")
            complete = words;
    }
    EXPECT_EQ(fetch.WaitExit(Clock::now() + 20s), 0) << seed.Diagnostics();
    ASSERT_TRUE(metadataAt) << "no \"metadata SECONDS\" line";
    ASSERT_TRUE(complete) << "no \"complete SECONDS BYTES\" line";
    EXPECT_GE(std::stod((*complete)[1]), *metadataAt);
    EXPECT_EQ((*complete)[2], std::to_string(original->Size()));

    // The driver names the file with upper-case hex digits, so the hash is converted first: "ab12"
    // becomes "AB12". The lambda takes an unsigned char because toupper is undefined for negative
    // values.
    std::string hex = torrent.InfoHashHex;
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto written = Kelvane::Common::Torrent::Load((target / (hex + ".torrent")).string());
    EXPECT_EQ(written->InfoHash(), original->InfoHash());
    EXPECT_EQ(CompareTrees(torrent.DataRoot, target / "driven"), "");
}

} // namespace
