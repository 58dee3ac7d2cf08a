// The headless driver (bench/shell) as a user or a benchmark runs it: its
// commands, a clean end on SIGTERM, and durability: runs killed with SIGKILL
// at random moments of a download and its saves never leave a damaged file,
// and never lose a piece that a completed save had vouched for.
#include "app/SerializableEngineSettings.hpp"
#include "app/SerializableTorrentSettings.hpp"
#include "app/TorrentHistory.hpp"
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/Torrent.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

namespace Kelvane::GUI {
namespace {

namespace fs = std::filesystem;
using Testing::ChildProcess;
using Testing::LtPeer;
using Clock = std::chrono::steady_clock;

std::string Driver() {
    return std::string(HALVORN_BINARY_DIR) + "/bench/shell";
}

// Each command runs as a process of its own on the same data folder, so state passes from one to
// the next through files alone. That makes a later command, or a direct look at the files, a test
// of what the earlier one saved.
class ShellDriverIntegrationTest : public ::testing::Test {
protected:
    // The two settings are stored through the driver itself, so the commands of the test that
    // follows find them in the data folder. A skip here also keeps the test body from running.
    void SetUp() override {
        if (::access(Driver().c_str(), X_OK) != 0)
            GTEST_SKIP() << "the shell driver is not built";
        data_ = environment_.Root() / "data";
        downloads_ = environment_.Root() / "downloads";
        fs::create_directories(downloads_);
        ASSERT_EQ(Run({"set", "save-path", downloads_.string()}), 0);
        ASSERT_EQ(Run({"set", "listen-port", "0"}), 0);
    }

    std::vector<std::string> Argv(std::vector<std::string> command, std::vector<std::string> options = {}) {
        std::vector<std::string> argv{Driver(), "--listen", "127.0.0.1"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(data_.string());
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    // Runs a command to its end; its exit code (lines in lines_).
    int Run(std::vector<std::string> command, std::vector<std::string> options = {}) {
        ChildProcess process(Argv(std::move(command), std::move(options)),
                             (environment_.Root() / "driver.log").string());
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // lines_ holds the output of the latest command only, so a test must read it before the
        // next Run.
        lines_.clear();
        while (auto line = process.ReadLine(deadline))
            lines_.push_back(*line);
        // Reading and waiting share one deadline of 60 seconds. A process still alive then gives
        // -1000, which no exit code can equal, so the caller's comparison fails.
        return process.WaitExit(deadline).value_or(-1000);
    }

    // Every file the shell wrote reads back whole.
    void ExpectEveryFileReadable() {
        for (const auto& entry : fs::directory_iterator(data_ / "Torrents")) {
            const std::string path = entry.path().string();
            const std::string name = entry.path().filename().string();
            // A temporary of a killed save: the next start removes it; the file it
            // was to replace is still whole (checked below).
            if (name.front() == '.')
                continue;
            const std::string text = Testing::ReadText(entry.path());
            if (name.ends_with(".settings")) {
                EXPECT_TRUE(DataModel::SerializableTorrentSettings::FromXml(text)) << name;
            } else if (name.ends_with(".fastresume")) {
                const std::vector<std::uint8_t> bytes(text.begin(), text.end());
                EXPECT_NO_THROW(Common::FastResume(
                    *BEncoding::BEncodedValue::Decode<BEncoding::BEncodedDictionary>(bytes)))
                    << name;
            } else if (name.ends_with(".torrent")) {
                EXPECT_NO_THROW(Common::Torrent::Load(path)) << name;
            }
        }
        // Either file may be absent, as a killed run may not have reached its first save; when
        // present, it must parse.
        for (const char* file : {"EngineSettings.config", "TorrentHistorySettings.config"}) {
            if (!fs::exists(data_ / file))
                continue;
            const std::string text = Testing::ReadText(data_ / file);
            if (std::string(file) == "EngineSettings.config")
                EXPECT_TRUE(DataModel::SerializableEngineSettings::FromXml(text)) << file;
            else
                EXPECT_TRUE(DataModel::TorrentHistory::FromXml(text)) << file;
        }
    }

    // Pieces the fast-resume file on disk vouches for.
    int VouchedPieces(const std::string& torrentFile) {
        // The name is the torrent file's full name plus a suffix, such as big.torrent.fastresume.
        // Before the first save there is no such file, which counts as 0 pieces.
        const fs::path path = data_ / "Torrents" / (torrentFile + ".fastresume");
        if (!fs::exists(path))
            return 0;
        const std::string text = Testing::ReadText(path);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        return Common::FastResume(*BEncoding::BEncodedValue::Decode<BEncoding::BEncodedDictionary>(bytes))
            .Bitfield()
            .TrueCount();
    }

    Testing::AppEnvironment environment_;
    fs::path data_;
    fs::path downloads_;
    std::vector<std::string> lines_;
    Testing::Watchdog watchdog_{std::chrono::seconds(280), "ShellDriverIntegrationTest"};
};

TEST_F(ShellDriverIntegrationTest, AddListRemove) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = LtPeer::Make(environment_.Root(), "show", 16384, {{"a.bin", 50000}, {"b.bin", 20000}});
    // The complete data is put in place before the add, so the torrent can reach Seeding by
    // hashing alone, without a peer.
    fs::copy(made.DataRoot, downloads_ / "show", fs::copy_options::recursive);
    ASSERT_EQ(Run({"add", made.TorrentPath.string()}), 0);
    EXPECT_EQ(Run({"add", made.TorrentPath.string()}), 1) << "the same torrent twice";
    ASSERT_EQ(Run({"list"}), 0);
    ASSERT_EQ(lines_.size(), 1u);
    // Splits a line at its tabs; the part after the last tab is added behind the loop, so four
    // tabs give five columns and empty columns are kept.
    const auto columns = [](const std::string& line) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            parts.push_back(line.substr(start, tab - start));
        parts.push_back(line.substr(start));
        return parts;
    };
    auto parts = columns(lines_[0]);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0], "show");
    // The driver prints the info hash in upper case, so the expected one is converted before the
    // comparison.
    std::string upper = made.InfoHashHex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(parts[4], upper);
    // Seeding (checked) by now or still hashing; after a run it is complete.
    ASSERT_EQ(Run({"run", "30"}), 0);
    ASSERT_EQ(Run({"list"}), 0);
    parts = columns(lines_.at(0));
    EXPECT_EQ(parts[1], "Seeding");
    EXPECT_EQ(parts[2], "100.0");
    EXPECT_EQ(parts[3], "-");
    ASSERT_EQ(Run({"remove", "show", "--with-data"}), 0);
    EXPECT_FALSE(fs::exists(downloads_ / "show"));
    ASSERT_EQ(Run({"list"}), 0);
    EXPECT_TRUE(lines_.empty());
    // Exit code 1 means that a known command failed, here because the torrent is gone; 2 means
    // that the command itself is unknown.
    EXPECT_EQ(Run({"remove", "show"}), 1);
    EXPECT_EQ(Run({"frobnicate"}), 2);
}

TEST_F(ShellDriverIntegrationTest, SigtermSavesAndExitsAndASecondSignalExitsAtOnce) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = LtPeer::Make(environment_.Root(), "term.bin", 16384, {{"", 40000}});
    fs::copy_file(made.DataRoot, downloads_ / "term.bin");
    ASSERT_EQ(Run({"add", made.TorrentPath.string()}), 0);
    const auto settingsFile = data_ / "Torrents" / (made.TorrentPath.filename().string() + ".settings");
    // Adding the torrent has already written this file. With it removed, its return after the
    // signal can only come from a save made by the run.
    ASSERT_TRUE(fs::remove(settingsFile));
    {
        ChildProcess process(Argv({"run", "120"}), (environment_.Root() / "driver.log").string());
        // The signal must wait for this line: before a handler is in place, SIGTERM would simply
        // end the process.
        ASSERT_TRUE(process.WaitForLine("running", Clock::now() + std::chrono::seconds(30)));
        ::kill(process.Pid(), SIGTERM);
        // The run was asked to last 120 seconds, so an exit within 10 is the work of the signal.
        const auto code = process.WaitExit(Clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(fs::exists(settingsFile)) << "the final save ran";
    }
    {
        ChildProcess process(Argv({"run", "120"}), (environment_.Root() / "driver.log").string());
        ASSERT_TRUE(process.WaitForLine("running", Clock::now() + std::chrono::seconds(30)));
        ::kill(process.Pid(), SIGTERM);
        ::kill(process.Pid(), SIGTERM);
        const auto code = process.WaitExit(Clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(code);
        // Two SIGTERMs sent in quick succession may merge into one, since pending standard signals
        // are not queued. The run then ends normally with 0; 130 is the immediate exit on the
        // second signal.
        EXPECT_TRUE(*code == 130 || *code == 0) << *code;
    }
    ExpectEveryFileReadable();
}

TEST_F(ShellDriverIntegrationTest, KilledAtRandomMomentsItNeverDamagesAFileNorLosesAVouchedPiece) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    // In a folder of its own, so the seed's log beside it stays inside the test's folder.
    const auto made =
        LtPeer::Make(environment_.Root() / "seed", "big", 16384, {{"a.bin", 16 << 20}, {"b.bin", 16 << 20}});
    LtPeer::Options seedOptions;
    seedOptions.Torrent = made.TorrentPath;
    // DataRoot is the torrent's own folder, and the seed needs the folder that contains it.
    seedOptions.Data = made.DataRoot.parent_path();
    seedOptions.ListenAddress = "127.0.0.2";
    seedOptions.TimeLimitSeconds = 270;
    // Lives outside the loop, so the restarted driver meets the same seed at the same port in each
    // run.
    LtPeer seed(seedOptions, Clock::now() + std::chrono::seconds(60));
    const std::string peer = "127.0.0.2:" + std::to_string(seed.Port());
    ASSERT_EQ(Run({"add", made.TorrentPath.string()}), 0);
    // Slow enough that the kills land in the middle of the download.
    ASSERT_EQ(Run({"set", "max-download-speed", "1048576"}), 0);

    // A fixed start value repeats the same sequence of delays with the same standard library,
    // though the exact moment of a kill still varies with the machine.
    std::mt19937 random(20261227);
    int vouched = 0;
    int midDownload = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            ChildProcess process(Argv({"run", "60"}, {"--peer", peer, "--save-interval", "150"}),
                                 (environment_.Root() / "driver.log").string());
            ASSERT_TRUE(process.WaitForLine("running", Clock::now() + std::chrono::seconds(60)));
            // Counted from the "running" line. Twenty delays of at most 250 ms add up to no more
            // than 5 seconds, which leaves most of the 32 MiB for later runs.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
            process.Kill();
        }
        ExpectEveryFileReadable();
        // Read straight from disk before another command can touch the file. The count may stay
        // equal when a run was killed before its next save, but it must not fall.
        const int onDisk = VouchedPieces("big.torrent");
        EXPECT_GE(onDisk, vouched) << "a completed save's pieces were lost";
        vouched = onDisk;
        if (onDisk < made.PieceCount)
            ++midDownload;
        // The restart starts from what the last completed save vouched for, without a hash check.
        ASSERT_EQ(Run({"list"}), 0);
        ASSERT_EQ(lines_.size(), 1u);
        // Takes the third column: in "big\tSeeding\t100.0\t-" the tabs are at 3 and 11, so the
        // text from 12 is parsed, and stod stops at the next tab.
        const double progress =
            std::stod(lines_[0].substr(lines_[0].find('\t', lines_[0].find('\t') + 1) + 1));
        // The 0.05 makes up for rounding: 12.54 percent on disk is printed as 12.5, and 12.55 is
        // still enough. Progress above the vouched share is accepted.
        EXPECT_GE(progress + 0.05, 100.0 * onDisk / made.PieceCount) << lines_[0]; // printed to 0.1
        // Without a fast-resume file the driver has nothing to rely on, so hashing is allowed in
        // that case.
        if (fs::exists(data_ / "Torrents" / "big.torrent.fastresume")) {
            EXPECT_EQ(lines_[0].find("Hashing"), std::string::npos) << lines_[0];
        }
    }
    // Guards the test itself: had the download finished early, the remaining kills would prove
    // little about saves in progress.
    EXPECT_GE(midDownload, 3) << "the kills should land in the middle of the download";
    // And it finishes.
    ASSERT_EQ(Run({"set", "max-download-speed", "0"}), 0);
    // With the limit lifted, the same data folder must still lead to a complete download after
    // twenty kills.
    ASSERT_EQ(Run({"run", "120"}, {"--peer", peer}), 0);
    ExpectEveryFileReadable();
    // Gathers the driver's last output and the names and sizes of the saved files, shown if the
    // final count of pieces is wrong.
    std::string output;
    for (const auto& line : lines_)
        output += line + "\n";
    for (const auto& entry : fs::directory_iterator(data_ / "Torrents"))
        output += entry.path().filename().string() + " " + std::to_string(fs::file_size(entry.path())) + "\n";
    EXPECT_EQ(VouchedPieces("big.torrent"), made.PieceCount) << output;
}

} // namespace
} // namespace Kelvane::GUI
