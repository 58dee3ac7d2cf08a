// The hash check against real files through a running engine and its disk:
// each piece's bit follows its data, a check with autoStart ends seeding a
// complete torrent, and a stop in the middle of a check waits for the check
// to end and leaves the torrent stopped and unchecked. On several hash
// threads: every byte is read once and every piece reported once, in order,
// also when a stop, a pause or a file error arrives in the middle.
#include "tests/engine/client/support/DiskTestSupport.hpp"
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/engine/client/support/ModeTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/EngineSettings.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/disk/FileReader.hpp"
#include "engine/client/modes/HashingMode.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace Kelvane::Testing::Modes {
namespace {

using namespace std::chrono_literals;
using Common::TorrentState;

class HashingModeIntegrationTest : public ::testing::Test {
protected:
    HashingModeIntegrationTest() {
        std::ofstream(Folder / "small.torrent", std::ios::binary) << Small.Encoded;
    }
    // The engine goes before its folder.
    ~HashingModeIntegrationTest() override { Harness.reset(); }

    // The torrent's data on disk, with the pieces listed damaged.
    void WriteData(std::vector<int> damaged = {}) {
        auto data = Small.Data;
        for (int index : damaged)
            data[static_cast<std::size_t>(index) * SmallTorrent::PieceLength + 7] ^= 0xff;
        std::ofstream(Folder / "small.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    void MakeEngine() {
        Harness = std::make_unique<EngineHarness>(EngineHarness::Options{"127.0.0.41"},
                                                  Folder / "small.torrent", Folder);
        Manager = Harness->Manager;
    }

    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    SmallTorrent Small;
    TemporaryDirectory Directory{"halvorn-hashing"};
    const std::filesystem::path& Folder = Directory.Path();
    std::unique_ptr<EngineHarness> Harness;
    std::shared_ptr<Client::TorrentManager> Manager;
    Watchdog Guard{120s, "HashingModeIntegrationTest"};
};

TEST_F(HashingModeIntegrationTest, EachPiecesBitFollowsItsData) {
    WriteData({1});
    MakeEngine();
    EventLog<Client::PieceHashedEventArgs> hashed(Manager->PieceHashed);
    Manager->HashCheck(false);
    ASSERT_TRUE(
        WaitUntil([&] { return Manager->State() == TorrentState::Stopped && Manager->HashChecked(); }));
    const auto& ours = *Manager->Bitfield();
    EXPECT_TRUE(ours.Get(0));
    EXPECT_FALSE(ours.Get(1));
    EXPECT_TRUE(ours.Get(2));
    const auto events = hashed.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i) // strictly in index order
        EXPECT_EQ(events[static_cast<std::size_t>(i)].PieceIndex(), i);
}

TEST_F(HashingModeIntegrationTest, ACheckThatStartsACompleteTorrentEndsSeeding) {
    WriteData();
    MakeEngine();
    Manager->HashCheck(true);
    ASSERT_TRUE(WaitUntil([&] { return Manager->State() == TorrentState::Seeding; }));
    EXPECT_TRUE(Manager->HashChecked());
    EXPECT_TRUE(Manager->Bitfield()->AllTrue());
}

TEST_F(HashingModeIntegrationTest, AStopDuringTheCheckWaitsForItAndLeavesTheTorrentUnchecked) {
    WriteData();
    MakeEngine();
    // Slow reads keep the check running long enough to stop it in the middle
    // (about one piece a second); the limit takes effect at an engine tick.
    Harness->Engine->Settings()->MaxReadRate.store(120000);
    Harness->Engine->Start();
    ASSERT_TRUE(WaitUntil([&] { return !Harness->Engine->DiskManager()->ReadLimiter()->Unlimited(); }));
    EventLog<Client::PieceHashedEventArgs> hashed(Manager->PieceHashed);
    Manager->HashCheck(false);
    Platform::Task<> pass;
    OnLoop([&] {
        if (auto mode = std::dynamic_pointer_cast<Client::HashingMode>(Manager->Mode()))
            pass = mode->HashingWaitHandle();
    });
    ASSERT_TRUE(pass.Valid());
    ASSERT_EQ(hashed.WaitFor(1).size(), 1u);
    Manager->Stop();
    ASSERT_TRUE(WaitUntil([&] { return Manager->State() == TorrentState::Stopped; }));
    EXPECT_TRUE(pass.IsCompleted()); // the stop waited for the pass to end
    EXPECT_FALSE(Manager->HashChecked());
    EXPECT_TRUE(Manager->Bitfield()->AllFalse());
}

// What the hash threads' readers do, seen from the test: how many read at
// once, how many bytes they read, and where a read is held or fails.
struct ReadProbe {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int mostInside = 0;
    std::int64_t bytes = 0;
    // Reads at or past this torrent offset wait for Release (none: no gate).
    std::int64_t holdFrom = -1;
    bool released = false;
    int held = 0;
    // A read of the piece at this torrent offset fails as a lost disk would.
    std::int64_t failAt = -1;
    // Where each file (by FullPath) starts in the torrent.
    std::map<std::string, std::int64_t> fileStart;

    // Read under the lock: hash threads still finishing a piece may write them.
    int MostInside() {
        std::lock_guard lock(mutex);
        return mostInside;
    }
    std::int64_t Bytes() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool WaitForHeld(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return held >= count; });
    }
};

// A DiskWriter whose hash readers report to the probe.
class ProbedWriter final : public Client::DiskWriter {
public:
    explicit ProbedWriter(std::shared_ptr<ReadProbe> probe) : probe_(std::move(probe)) {}

    std::unique_ptr<Client::PieceWriter> OpenReader() override { return std::make_unique<Reader>(probe_); }

private:
    class Reader final : public Client::PieceWriter {
    public:
        explicit Reader(std::shared_ptr<ReadProbe> probe) : probe_(std::move(probe)) {}
        using PieceWriter::Read;
        bool Exists(const Common::TorrentFile& file) override { return files_.Exists(file); }
        void Close(const Common::TorrentFile& file) override { files_.Close(file); }
        void Flush(const Common::TorrentFile&) override {}
        void Write(const Common::TorrentFile& file, std::int64_t offset,
                   std::span<const std::uint8_t> buffer) override {
            files_.Write(file, offset, buffer);
        }
        int Read(const Common::TorrentFile& file, std::int64_t offset,
                 std::span<std::uint8_t> buffer) override {
            const std::int64_t at = probe_->fileStart.at(file.FullPath()) + offset;
            {
                std::unique_lock lock(probe_->mutex);
                ++probe_->inside;
                probe_->mostInside = std::max(probe_->mostInside, probe_->inside);
                probe_->changed.notify_all();
                // The first reads wait for company: the check must read on two threads at once.
                probe_->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return probe_->mostInside >= 2; });
                if (probe_->holdFrom >= 0 && at >= probe_->holdFrom) {
                    ++probe_->held;
                    probe_->changed.notify_all();
                    probe_->changed.wait_for(lock, std::chrono::seconds(60),
                                             [&] { return probe_->released; });
                }
            }
            struct Leave {
                ReadProbe& probe;
                ~Leave() {
                    std::lock_guard lock(probe.mutex);
                    --probe.inside;
                }
            } leave{*probe_};
            if (probe_->failAt >= 0 && at <= probe_->failAt && probe_->failAt < at + std::ssize(buffer))
                throw Platform::IOException("Input/output error", std::make_error_code(std::errc::io_error));
            const int n = files_.Read(file, offset, buffer);
            std::lock_guard lock(probe_->mutex);
            probe_->bytes += n;
            return n;
        }

    private:
        std::shared_ptr<ReadProbe> probe_;
        Client::FileReader files_;
    };

    std::shared_ptr<ReadProbe> probe_;
};

class ParallelHashCheckIntegrationTest : public ::testing::Test {
protected:
    static constexpr int PieceLength = 16384;
    static constexpr int Pieces = 300;

    ParallelHashCheckIntegrationTest() {
        // Three files, so that pieces span files; the last piece is short.
        const std::int64_t size = std::int64_t{Pieces - 1} * PieceLength + 5000;
        Torrent = MakeTorrent({{"a.bin", 1000003}, {"b/c.bin", 2000000}, {"d.bin", size - 3000003}},
                              PieceLength, Folder.Path().string());
        Probe = std::make_shared<ReadProbe>();
        EngineHarness::Options options{"127.0.0.42"};
        options.Writer = std::make_shared<ProbedWriter>(Probe);
        options.HashThreads = 4;
        Harness = std::make_unique<EngineHarness>(options, Torrent, Folder.Path());
        Manager = Harness->Manager;
        // Where the manager put the files.
        WritePattern(*Torrent, 0, Torrent->Size());
        for (int index : Damaged) { // one byte off in each damaged piece
            std::fstream file(Torrent->Files()[2]->FullPath(),
                              std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(std::int64_t{index} * PieceLength + 11 - 3000003);
            file.put(static_cast<char>(PatternByte(std::int64_t{index} * PieceLength + 11) ^ 0x5a));
        }
        std::int64_t start = 0;
        for (const auto& file : Torrent->Files()) {
            Probe->fileStart[file->FullPath()] = start;
            start += file->Length();
        }
    }

    static constexpr int Damaged[] = {200, 240, 299};
    ScratchFolder Folder;
    std::shared_ptr<Common::Torrent> Torrent;
    std::shared_ptr<ReadProbe> Probe;
    std::unique_ptr<EngineHarness> Harness;
    std::shared_ptr<Client::TorrentManager> Manager;
    Watchdog Guard{240s, "ParallelHashCheckIntegrationTest"};
};

TEST_F(ParallelHashCheckIntegrationTest, InterruptionsLoseNoResultAndMarkNoPieceTwice) {
    enum class Interruption { None, Pause, Stop, FileError };
    struct Case {
        const char* Name;
        Interruption What;
        TorrentState Final;
    };
    const Case cases[] = {
        {"nothing", Interruption::None, TorrentState::Stopped},
        {"a pause", Interruption::Pause, TorrentState::Stopped},
        {"a stop", Interruption::Stop, TorrentState::Stopped},
        {"a file error", Interruption::FileError, TorrentState::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard lock(Probe->mutex);
            Probe->bytes = 0;
            Probe->mostInside = 0;
            Probe->released = false;
            Probe->held = 0;
            // Past the middle, reads wait until the interruption has arrived.
            Probe->holdFrom = c.What == Interruption::None ? -1 : std::int64_t{150} * PieceLength;
            Probe->failAt = c.What == Interruption::FileError ? std::int64_t{170} * PieceLength + 99 : -1;
        }
        EventLog<Client::PieceHashedEventArgs> hashed(Manager->PieceHashed);
        Manager->HashCheck(false);
        if (c.What != Interruption::None) {
            // Every piece before the held ones is in; at least one thread waits.
            ASSERT_EQ(hashed.WaitFor(150, 60s).size(), 150u);
            ASSERT_TRUE(Probe->WaitForHeld(1));
            if (c.What == Interruption::Pause)
                Manager->Pause(); // not Downloading: changes nothing
            if (c.What == Interruption::Stop)
                Manager->Stop();
            Probe->Release();
        }
        ASSERT_TRUE(Testing::WaitUntil([&] { return Manager->State() == c.Final; }, 60s))
            << Common::ToString(Manager->State());
        EXPECT_GE(Probe->MostInside(), 2); // read side by side

        // Settle: whatever was in flight has been delivered once the stop or
        // the error has run its course.
        if (c.Final == TorrentState::Error) {
            Manager->Stop();
            ASSERT_TRUE(Testing::WaitUntil([&] { return Manager->State() == TorrentState::Stopped; }, 60s));
        }
        // Then the events, once nothing new has come for half a second.
        auto events = hashed.Events();
        for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 300; ++rounds) {
            std::this_thread::sleep_for(100ms);
            auto now = hashed.Events();
            quiet = now.size() == events.size() ? quiet + 1 : 0;
            events = std::move(now);
        }
        // The check's own results: pieces 0, 1, 2, ... each once, in order;
        // an interrupted check then marks every piece missing, once.
        std::size_t k = 0;
        while (k < events.size() && events[k].PieceIndex() == static_cast<int>(k))
            ++k;
        const bool interrupted = k < static_cast<std::size_t>(Pieces);
        // A file error may land after the last piece was in: the check then ended first.
        if (c.What != Interruption::FileError) {
            ASSERT_EQ(interrupted, c.What == Interruption::Stop);
        }
        if (!interrupted) {
            ASSERT_EQ(events.size(), static_cast<std::size_t>(Pieces)) << "a piece reported twice";
            const std::set<int> damaged(std::begin(Damaged), std::end(Damaged));
            for (int i = 0; i < Pieces; ++i)
                EXPECT_EQ(events[static_cast<std::size_t>(i)].HashPassed(),
                          !damaged.contains(i) && !(c.What == Interruption::FileError && i == 170))
                    << i;
            if (c.What != Interruption::FileError) {
                EXPECT_TRUE(Manager->HashChecked());
                EXPECT_EQ(Probe->Bytes(), Torrent->Size()); // each byte read once
            }
        } else {
            EXPECT_FALSE(Manager->HashChecked());
            ASSERT_GE(k, 150u); // every piece before the held ones was reported
            ASSERT_EQ(events.size(), k + Pieces) << "a piece reported twice, or a result lost";
            for (std::size_t i = 0; i < static_cast<std::size_t>(Pieces); ++i) {
                EXPECT_EQ(events[k + i].PieceIndex(), static_cast<int>(i));
                EXPECT_FALSE(events[k + i].HashPassed());
            }
            EXPECT_TRUE(Manager->Bitfield()->AllFalse());
            EXPECT_LE(Probe->Bytes(), Torrent->Size());
        }
        // Nothing arrives late.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(hashed.Events().size(), events.size());
    }
}

} // namespace
} // namespace Kelvane::Testing::Modes
