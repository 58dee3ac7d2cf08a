// What a download survives: the fetch driver killed with SIGKILL at random
// moments and started again, with its fast-resume record beside the save
// folder, against a python3-libtorrent seed. Every piece it reported verified
// before a kill is there at the next start (nothing verified is fetched
// twice), the data ends byte for byte, and nothing appears outside the save
// folder but the record. And what a disk refuses: a full one and a save
// folder removed under a download put the torrent in Error with the reason,
// and a Stop and Start resumes once things are right again.
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef HALVORN_BINARY_DIR
#error "HALVORN_BINARY_DIR must name the build tree"
#endif

namespace {

using namespace std::chrono_literals;
using namespace Kelvane::Testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string Fetch = HALVORN_BINARY_DIR "/bench/fetch";
constexpr const char* SeedAddress = "127.0.0.61";
constexpr int Kills = 20;
// The seed's rate: slow enough that the kills fall while pieces arrive.
constexpr int SeedRate = 800000;

// The pieces a packed bitfield in hex names.
std::set<int> PiecesOf(const std::string& hex, int pieceCount) {
    std::set<int> pieces;
    for (int i = 0; i < pieceCount && static_cast<std::size_t>(i / 4) < hex.size(); ++i) {
        const int nibble = std::stoi(hex.substr(static_cast<std::size_t>(i / 4), 1), nullptr, 16);
        if (nibble & (8 >> (i % 4)))
            pieces.insert(i);
    }
    return pieces;
}

// Every path under root, relative to it.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(fs::relative(entry.path(), root).string());
    return paths;
}

} // namespace

TEST(DurabilityIntegrationTest, AKilledDownloadKeepsEveryPieceItReported) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    Watchdog watchdog(280s, "DurabilityIntegrationTest.AKilledDownloadKeepsEveryPieceItReported");
    TemporaryDirectory scratch("halvorn-durability");
    const auto source = scratch / "source";
    const auto root = scratch / "leech"; // nothing but the save folder and the record may appear here
    const auto save = root / "save";
    const auto record = root / "resume";
    fs::create_directories(save);
    const LtTorrent torrent = LtPeer::Make(source, "durable.bin", 32768, {{"", 16 * 1024 * 1024 + 777}});

    LtPeer::Options seedOptions;
    seedOptions.Torrent = torrent.TorrentPath;
    seedOptions.Data = source;
    seedOptions.ListenAddress = SeedAddress;
    seedOptions.TimeLimitSeconds = 270;
    seedOptions.UploadLimit = SeedRate;
    LtPeer seed(seedOptions, Clock::now() + 60s);
    const std::string seedEndpoint = std::string(SeedAddress) + ":" + std::to_string(seed.Port());

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(150, 1500);
    std::set<int> reported; // verified in an earlier run
    int runsThatSawTheirStart = 0;
    int kills = 0;
    bool completed = false;
    for (int run = 0; run <= Kills && !completed; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool last = run == Kills;
        ChildProcess fetch({Fetch, "--resume", record.string(), "--time-limit", "120",
                            torrent.TorrentPath.string(), save.string(), seedEndpoint},
                           (scratch / ("fetch-" + std::to_string(run) + ".log")).string());
        const auto started = Clock::now();
        const auto killAt = started + std::chrono::milliseconds(killAfterMs(random));
        std::optional<std::set<int>> have;
        std::set<int> verified;
        const auto deadline = last ? Clock::now() + 150s : killAt;
        while (auto line = fetch.ReadLine(deadline)) {
            const auto words = ChildProcess::Split(*line);
            if (words.size() == 3 && words[0] == "have")
                have = PiecesOf(words[2], torrent.PieceCount);
            else if (words.size() == 2 && words[0] == "verified")
                verified.insert(std::stoi(words[1]));
            else if (!words.empty() && words[0] == "complete")
                completed = true;
        }
        if (!last && !completed) {
            fetch.Kill();
            ++kills;
        }
        // What it wrote before it died is still in the pipe.
        while (auto line = fetch.ReadLine(Clock::now() + 2s)) {
            const auto words = ChildProcess::Split(*line);
            if (words.size() == 3 && words[0] == "have")
                have = PiecesOf(words[2], torrent.PieceCount);
            else if (words.size() == 2 && words[0] == "verified")
                verified.insert(std::stoi(words[1]));
            else if (!words.empty() && words[0] == "complete")
                completed = true;
        }
        const auto exit = fetch.WaitExit(Clock::now() + 10s);
        if (last || completed) {
            ASSERT_EQ(exit, 0) << "the last run did not complete the download";
        }

        if (have) {
            ++runsThatSawTheirStart;
            std::vector<int> lost;
            std::set_difference(reported.begin(), reported.end(), have->begin(), have->end(),
                                std::back_inserter(lost));
            EXPECT_TRUE(lost.empty()) << lost.size() << " pieces reported verified before the kill were "
                                      << "missing at the next start, the first " << lost.front();
        }
        std::vector<int> again;
        std::set_intersection(verified.begin(), verified.end(), reported.begin(), reported.end(),
                              std::back_inserter(again));
        EXPECT_TRUE(again.empty()) << again.size() << " pieces verified twice, the first " << again.front();
        reported.insert(verified.begin(), verified.end());

        // Only the save folder's one file and the record (and its
        // replacement, when the kill fell while it was written).
        for (const auto& path : Tree(root))
            EXPECT_TRUE(path == "save" || path == "save/durable.bin" || path == "resume" ||
                        path == "resume.tmp")
                << "a stray file: " << path;
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(kills, Kills) << "the download ended before every kill fell";
    EXPECT_GE(runsThatSawTheirStart, Kills / 2) << "most kills should fall after the start";
    EXPECT_GT(reported.size(), 0u);

    // The data as the seed has it, and a full check (no record) finds every piece.
    EXPECT_EQ(CompareTrees(torrent.DataRoot, save / "durable.bin"), "");
    ChildProcess check({Fetch, torrent.TorrentPath.string(), save.string()},
                       (scratch / "check.log").string());
    EXPECT_TRUE(check.WaitForLine("complete", Clock::now() + 120s)) << "the final check found pieces missing";
    EXPECT_EQ(check.WaitExit(Clock::now() + 30s), 0);
}

namespace {

// The failure and its causes, outermost first.
std::string FailureText(std::exception_ptr failure) {
    std::string text;
    while (failure) {
        std::exception_ptr inner;
        try {
            std::rethrow_exception(failure);
        } catch (const Kelvane::Platform::Exception& e) {
            text += std::string(text.empty() ? "" : ": ") + e.what();
            inner = e.InnerException();
        } catch (const std::exception& e) {
            text += std::string(text.empty() ? "" : ": ") + e.what();
        }
        failure = inner;
    }
    return text;
}

// A small tmpfs mounted for one test, unmounted when it ends.
class SmallDisk {
public:
    SmallDisk(fs::path path, const std::string& size) : path_(std::move(path)) {
        fs::create_directories(path_);
        mounted_ =
            ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
        if (!mounted_)
            error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }
    bool Resize(const std::string& size) {
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       ("size=" + size).c_str()) == 0;
    }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

// The torrent's state, with the reason when it is in Error.
std::string StateOf(const EngineHarness& engine) {
    const auto error = Kelvane::Client::ClientEngine::MainLoop().QueueWaitJob(
        [manager = engine.Manager] { return manager->Error(); });
    return std::to_string(static_cast<int>(engine.Manager->State())) +
           (error ? " (" + FailureText(error->Exception()) + ")" : "");
}

int Verified(const EngineHarness& engine) {
    auto manager = engine.Manager;
    return Kelvane::Client::ClientEngine::MainLoop().QueueWaitJob(
        [manager] { return manager->Bitfield()->TrueCount(); });
}

} // namespace

TEST(DurabilityIntegrationTest, AFullDiskStopsTheTorrentWithTheReasonAndItResumesOnceThereIsRoom) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    Watchdog watchdog(200s, "DurabilityIntegrationTest.AFullDisk");
    TemporaryDirectory scratch("halvorn-full-disk");
    SmallDisk disk(scratch / "disk", "3m");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs to fill here (" << disk.Error()
                     << "); the test needs root and a mount namespace that allows it";
    const LtTorrent torrent = LtPeer::Make(scratch / "source", "filler.bin", 32768, {{"", 8 * 1024 * 1024}});
    LtPeer::Options seedOptions;
    seedOptions.Torrent = torrent.TorrentPath;
    seedOptions.Data = scratch / "source";
    seedOptions.ListenAddress = "127.0.0.62";
    seedOptions.TimeLimitSeconds = 190;
    LtPeer seed(seedOptions, Clock::now() + 60s);

    EngineHarness engine({"127.0.0.63"}, torrent.TorrentPath, scratch / "disk");
    engine.Start();
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Downloading, Clock::now() + 30s));
    engine.AddPeer("127.0.0.62:" + std::to_string(seed.Port()));
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Error, Clock::now() + 90s))
        << "a full disk did not stop the torrent; state " << static_cast<int>(engine.Manager->State());
    const auto error = Kelvane::Client::ClientEngine::MainLoop().QueueWaitJob(
        [manager = engine.Manager] { return manager->Error(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Reason(), Kelvane::Client::Reason::WriteFailure);
    EXPECT_NE(FailureText(error->Exception()).find(std::strerror(ENOSPC)), std::string::npos)
        << FailureText(error->Exception());
    EXPECT_LT(Verified(engine), torrent.PieceCount);

    // Room again: a stop and a start check what is there and fetch the rest.
    ASSERT_TRUE(disk.Resize("32m")) << std::strerror(errno);
    engine.Manager->Stop();
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Stopped, Clock::now() + 30s));
    engine.Start();
    // A stopped torrent forgets the peers it knew: the seed comes again, as a
    // tracker's next answer would bring it.
    engine.AddPeer("127.0.0.62:" + std::to_string(seed.Port()));
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Seeding, Clock::now() + 90s))
        << "the download did not resume; state " << StateOf(engine);
    engine.Shutdown();
    EXPECT_EQ(engine.ShutdownFailure(), "");
    EXPECT_EQ(CompareTrees(torrent.DataRoot, scratch / "disk" / "filler.bin"), "");
}

TEST(DurabilityIntegrationTest, ARemovedSaveFolderStopsTheTorrentWithTheReason) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    Watchdog watchdog(200s, "DurabilityIntegrationTest.ARemovedSaveFolder");
    TemporaryDirectory scratch("halvorn-removed-folder");
    const LtTorrent torrent = LtPeer::Make(scratch / "source", "removed", 32768,
                                           {{"a.bin", 3 * 1024 * 1024}, {"b.bin", 3 * 1024 * 1024}});
    LtPeer::Options seedOptions;
    seedOptions.Torrent = torrent.TorrentPath;
    seedOptions.Data = scratch / "source";
    seedOptions.ListenAddress = "127.0.0.64";
    seedOptions.TimeLimitSeconds = 190;
    // Slow on the seed's side too, so that the folder goes while blocks are
    // still arriving however late this thread gets to remove it.
    seedOptions.UploadLimit = SeedRate;
    LtPeer seed(seedOptions, Clock::now() + 60s);

    const auto save = scratch / "save";
    fs::create_directories(save);
    EngineHarness engine({"127.0.0.65"}, torrent.TorrentPath, save);
    engine.Engine->Settings()->SetGlobalMaxDownloadSpeed(1500000);
    engine.Start();
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Downloading, Clock::now() + 30s));
    engine.AddPeer("127.0.0.64:" + std::to_string(seed.Port()));
    const auto deadline = Clock::now() + 60s;
    while (Verified(engine) < 8 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(Verified(engine), 8);
    fs::remove_all(save);

    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Error, Clock::now() + 60s))
        << "the torrent did not notice its folder was gone; state "
        << static_cast<int>(engine.Manager->State()) << ", " << Verified(engine) << " pieces verified";
    const auto error = Kelvane::Client::ClientEngine::MainLoop().QueueWaitJob(
        [manager = engine.Manager] { return manager->Error(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(FailureText(error->Exception()), "");
    EXPECT_FALSE(fs::exists(save)) << "the save folder came back";
    // The blocks already queued for the disk meet the same fault and say so;
    // a user puts things right after that.
    const auto settled = Clock::now() + 30s;
    while (engine.Engine->DiskManager()->QueuedWrites() > 0 && Clock::now() < settled)
        std::this_thread::sleep_for(20ms);
    Kelvane::Client::MainLoop::DiskIOLoop().QueueWaitTask([] {});
    Kelvane::Client::ClientEngine::MainLoop().QueueWaitTask([] {});

    // The folder back: a stop and a start fetch everything again.
    fs::create_directories(save);
    engine.Manager->Stop();
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Stopped, Clock::now() + 30s));
    engine.Engine->Settings()->SetGlobalMaxDownloadSpeed(0);
    engine.Start();
    engine.AddPeer("127.0.0.64:" + std::to_string(seed.Port()));
    ASSERT_TRUE(engine.WaitForState(Kelvane::Common::TorrentState::Seeding, Clock::now() + 90s))
        << "the download did not resume; state " << StateOf(engine);
    engine.Shutdown();
    EXPECT_EQ(engine.ShutdownFailure(), "");
    EXPECT_EQ(CompareTrees(torrent.DataRoot, save / "removed"), "");
}
