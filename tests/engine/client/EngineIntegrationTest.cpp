// The engine over real files: data and .torrent files made by python3-libtorrent
// in a scratch folder, hash-checked, resumed, paused, stopped, broken under a
// running torrent and disposed with work still queued. No peers: what is
// checked here is the engine's own life cycle over the disk.
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/ThreadPool.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing;
using namespace Kelvane::Testing::Engine;
using Client::ClientEngine;
using Client::TorrentManager;
using Common::TorrentState;
namespace fs = std::filesystem;

// Files adds up to 200001 bytes, which at this size makes 13 pieces: twelve full ones and a last
// one of 3393 bytes.
constexpr int PieceSize = 16384;

// Three files of a multi-file torrent; pieces cross every file boundary.
const std::vector<LtFile> Files = {{"a.bin", 70000}, {"sub/b.bin", 100000}, {"c.bin", 30001}};

// Each test gets its own scratch folder, finished torrent data and one engine. Tests that need
// another run call MakeEngine again; TearDown clears up what is left, so a test may break off at a
// failed ASSERT.
class EngineIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns before an engine exists. TearDown still runs after a skip and finds
        // engines_ empty.
        if (!LtPeer::Available())
            GTEST_SKIP() << "python3-libtorrent is not installed";
        made_ = LtPeer::Make(dir_.Path(), "data", PieceSize, Files);
        engine_ = MakeEngine();
    }

    // Goes through every engine the test made, not just engine_, because a failed ASSERT inside a
    // loop leaves that round's engine undisposed. Torrents are stopped first, since Unregister
    // refuses a running one.
    void TearDown() override {
        for (auto& engine : engines_) {
            if (engine->Disposed())
                continue;
            for (const auto& manager : engine->Torrents()) {
                // A stop that never ends has failed its test already; waiting
                // for it here would only hang the rest.
                if (manager->State() == TorrentState::Stopping)
                    continue;
                // An exception from one torrent must not keep the others, or the Dispose below,
                // from being reached.
                try {
                    manager->StopAndWait();
                    engine->Unregister(manager);
                } catch (...) {
                }
            }
            engine->Dispose();
        }
    }

    // settings_ is overwritten on each call and so belongs to the engine made last. A test that
    // changes limits through it must not have made another engine in between.
    std::shared_ptr<ClientEngine> MakeEngine() {
        // Port 0 lets the system pick a free port, so test programs running side by side don't
        // compete for one.
        auto settings = std::make_shared<Client::EngineSettings>(dir_.Path().string(), 0);
        settings->SetListenAddress(Platform::IPAddress::Loopback);
        settings_ = settings;
        auto engine = ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());
        engines_.push_back(engine);
        return engine;
    }

    // Uses made_ as it is at the call, so remade data has to come first. The manager comes back
    // registered but not started, which leaves room to subscribe or load resume data.
    std::shared_ptr<TorrentManager> Manager(const std::shared_ptr<ClientEngine>& engine) {
        auto settings = std::make_shared<Client::TorrentSettings>();
        settings->DhtEnabled.store(false);
        auto manager = TorrentManager::Create(Common::Torrent::Load(made_.TorrentPath.string()),
                                              dir_.Path().string(), settings);
        engine->Register(manager);
        return manager;
    }

    // Starts the torrent and waits for its hash check to end.
    static void StartAndCheck(const std::shared_ptr<TorrentManager>& manager) {
        // Stopped is waited out as well as Hashing, so that a state read too early doesn't pass
        // for the end of the check. The caller has to test which state came out. A failed
        // ASSERT_TRUE leaves only this helper, not the calling test.
        manager->Start();
        ASSERT_TRUE(WaitUntil([&] {
            const auto state = manager->State();
            return state != TorrentState::Hashing && state != TorrentState::Stopped;
        }));
    }

    // The copy is made inside OnLoop, so the vector handed back no longer refers to the manager's
    // live field.
    static std::vector<bool> Bits(const std::shared_ptr<TorrentManager>& manager) {
        return OnLoop([&] {
            const auto& field = *manager->Bitfield();
            return std::vector<bool>(field.begin(), field.end());
        });
    }

    // Where the file with this path inside the torrent starts in the torrent
    // (the .torrent may list the files in another order than they were made).
    static std::pair<std::shared_ptr<Common::TorrentFile>, std::int64_t>
    Locate(const std::shared_ptr<TorrentManager>& manager, const std::string& path) {
        // The start is the sum of the lengths of the files listed before. In the order of Files,
        // sub/b.bin starts at 70000 and c.bin at 170000. An unknown path throws and so fails the
        // test.
        std::int64_t start = 0;
        for (const auto& file : manager->Files()) {
            if (file->Path() == path)
                return {file, start};
            start += file->Length();
        }
        throw std::runtime_error("no file " + path);
    }

    fs::path DataFile(int index) const { return made_.DataRoot / Files[index].Path; }

    // Members are destroyed from last to first, so the folder goes after the engines that work in
    // it, and the watchdog outlives them too.
    TemporaryDirectory dir_{"halvorn-engine"};
    Watchdog watchdog_{std::chrono::seconds(120), "EngineIntegrationTest"};
    LtTorrent made_;
    std::shared_ptr<Client::EngineSettings> settings_;
    std::vector<std::shared_ptr<ClientEngine>> engines_;
    std::shared_ptr<ClientEngine> engine_;
};

TEST_F(EngineIntegrationTest, CompleteDataHashChecksToSeedingWithEveryPiece) {
    auto manager = Manager(engine_);
    EventLog<Client::PieceHashedEventArgs> hashed(manager->PieceHashed);
    StartAndCheck(manager);

    EXPECT_EQ(manager->State(), TorrentState::Seeding);
    EXPECT_TRUE(manager->HashChecked());
    EXPECT_EQ(Bits(manager), std::vector<bool>(made_.PieceCount, true));
    // Events arrive apart from the state change, so Seeding may be seen before the last of them is
    // in the log.
    const auto events = hashed.WaitFor(made_.PieceCount);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(made_.PieceCount));
    for (const auto& event : events)
        EXPECT_TRUE(event.HashPassed()) << event.PieceIndex();
    for (const auto& file : manager->Files())
        EXPECT_TRUE(file->BitField().AllTrue()) << file->Path();
}

// Works out from file offsets which pieces each kind of damage must cost and compares the whole
// bit field, so one piece too many fails as surely as one too few.
TEST_F(EngineIntegrationTest, MissingAndDamagedDataLoseExactlyTheirPieces) {
    enum class Damage { Removed, ByteFlipped, CutShort };
    struct Case {
        const char* what;
        int file; // of Files
        Damage damage;
    };
    constexpr std::int64_t FlippedAt = 5000;
    const Case cases[] = {
        {"a file removed", 1, Damage::Removed},
        {"one byte flipped", 1, Damage::ByteFlipped},
        {"a file cut short by a byte", 2, Damage::CutShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        made_ = LtPeer::Make(dir_.Path(), "data", PieceSize, Files); // fresh data
        const auto path = DataFile(c.file);
        switch (c.damage) {
        case Damage::Removed:
            fs::remove(path);
            break;
        case Damage::ByteFlipped: {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(FlippedAt);
            const char byte = static_cast<char>(file.get());
            // Reading moved the position on by one, and a file stream needs a seek between reading
            // and writing anyway.
            file.seekp(FlippedAt);
            // Inverting all bits gives a different value whatever the byte was, so the piece is
            // sure to be damaged.
            file.put(static_cast<char>(~byte));
            break;
        }
        case Damage::CutShort:
            fs::resize_file(path, Files[c.file].Length - 1);
            break;
        }

        auto engine = MakeEngine();
        auto manager = Manager(engine);
        StartAndCheck(manager);
        EXPECT_EQ(manager->State(), TorrentState::Downloading);

        std::vector<bool> expected(made_.PieceCount, true);
        const auto [file, start] = Locate(manager, Files[c.file].Path);
        // A missing file costs every piece it touches, including those shared with its neighbours.
        // With sub/b.bin at bytes 70000 to 169999 these are pieces 4 to 10, as 70000 / 16384 gives
        // 4 and 169999 / 16384 gives 10.
        if (c.damage == Damage::Removed) {
            for (int piece = file->StartPieceIndex(); piece <= file->EndPieceIndex(); ++piece)
                expected[piece] = false;
        } else {
            // One byte is wrong or gone, so just the piece holding it fails. In the order of Files
            // the flipped byte is at 75000, in piece 4, and the cut one at 200000, in piece 12.
            const auto offset = start + (c.damage == Damage::ByteFlipped ? FlippedAt : file->Length() - 1);
            expected[offset / PieceSize] = false;
        }
        EXPECT_EQ(Bits(manager), expected);

        // This round's engine has to be done with the files before the next round makes them again
        // in the same place.
        manager->StopAndWait();
        engine->Unregister(manager);
        engine->Dispose();
    }
}

TEST_F(EngineIntegrationTest, SavedFastResumeStartsWithoutHashCheck) {
    auto manager = Manager(engine_);
    StartAndCheck(manager);
    manager->StopAndWait();
    // Passed on in encoded form, so that the test covers encoding and decoding as well.
    const auto stored = manager->SaveFastResume().Encode();
    engine_->Unregister(manager);
    engine_->Dispose();

    // The next run: a new engine, the torrent loaded again.
    auto engine = MakeEngine();
    auto restored = Manager(engine);
    EventLog<Client::TorrentStateChangedEventArgs> states(restored->TorrentStateChanged);
    // The resume data must be in place before Start, which would otherwise begin with a hash
    // check.
    restored->LoadFastResume(Common::FastResume(stored));
    restored->Start();

    EXPECT_EQ(restored->State(), TorrentState::Seeding);
    EXPECT_EQ(Bits(restored), std::vector<bool>(made_.PieceCount, true));
    const auto changes = states.WaitFor(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].NewState(), TorrentState::Seeding); // no Hashing in between
}

TEST_F(EngineIntegrationTest, PauseStopAndUnregister) {
    auto manager = Manager(engine_);
    StartAndCheck(manager);
    ASSERT_EQ(manager->State(), TorrentState::Seeding);

    manager->Pause();
    EXPECT_EQ(manager->State(), TorrentState::Paused);
    // Asking for 0 bytes uses up none of the rate, so it shows just whether the limiter is open:
    // refused while paused, granted after Start.
    EXPECT_FALSE(manager->UploadLimiter()->TryProcess(0));
    manager->Start();
    EXPECT_EQ(manager->State(), TorrentState::Seeding);
    EXPECT_TRUE(manager->UploadLimiter()->TryProcess(0));

    EXPECT_EQ(InnerMessage([&] { engine_->Unregister(manager); }),
              "The manager must be stopped before it can be unregistered");
    manager->StopAndWait();
    EXPECT_EQ(manager->State(), TorrentState::Stopped);
    manager->Pause(); // stopped: nothing happens
    EXPECT_EQ(manager->State(), TorrentState::Stopped);

    int unregistered = 0;
    // Unsubscribed before the count goes out of scope: the engine outlives
    // this body, and TearDown unregisters the torrent once more.
    const auto token =
        engine_->TorrentUnregistered.Subscribe([&](const Client::TorrentEventArgs&) { ++unregistered; });
    engine_->Unregister(manager);
    engine_->TorrentUnregistered.Unsubscribe(token);
    EXPECT_EQ(unregistered, 1);
    EXPECT_TRUE(engine_->Torrents().empty());

    // Registered again, the torrent is still vouched for: no second check.
    engine_->Register(manager);
    // The stop's own state events may still be on the event strand: they
    // reach their handlers before a log made from here on starts listening.
    std::promise<void> drained;
    // The marker is queued behind those events, so once it runs they are through. The wait also
    // keeps the promise alive until it has been set.
    Platform::ThreadPool::Instance().PostEvent([&] { drained.set_value(); });
    drained.get_future().wait();
    EventLog<Client::TorrentStateChangedEventArgs> states(manager->TorrentStateChanged);
    manager->Start();
    EXPECT_EQ(manager->State(), TorrentState::Seeding);
    const auto changes = states.WaitFor(1);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].NewState(), TorrentState::Seeding);
}

// The same break is met once by a write and once by a read, and the error must name the matching
// reason. It lasts until Stop, which clears it.
TEST_F(EngineIntegrationTest, FolderReplacedByAFileUnderARunningTorrentGivesErrorThenStopGivesStopped) {
    struct Case {
        const char* what;
        bool write;
        Client::Reason reason;
    };
    for (const auto& c : {Case{"a block written", true, Client::Reason::WriteFailure},
                          Case{"a block read", false, Client::Reason::ReadFailure}}) {
        SCOPED_TRACE(c.what);
        made_ = LtPeer::Make(dir_.Path(), "data", PieceSize, Files);
        // With a file missing the torrent settles in Downloading instead of Seeding.
        fs::remove(DataFile(1));
        auto engine = MakeEngine();
        auto manager = Manager(engine);
        StartAndCheck(manager);
        ASSERT_EQ(manager->State(), TorrentState::Downloading);

        // The torrent's folder goes away; a file takes its name.
        fs::remove_all(made_.DataRoot);
        // The temporary stream closes at the end of the statement. From here on no path below this
        // name can be opened or created, because its parent is a plain file.
        std::ofstream(made_.DataRoot) << "not a folder";

        std::promise<void> completed;
        const auto offset = Locate(manager, Files[1].Path).second + 100; // inside sub/b.bin
        if (c.write) {
            auto buffer = ClientEngine::BufferManager()->GetBuffer(PieceSize);
            engine->DiskManager()->QueueWrite(manager, offset, std::move(buffer), PieceSize,
                                              [&](bool) { completed.set_value(); });
        } else {
            auto buffer = ClientEngine::BufferManager()->GetBuffer(PieceSize);
            engine->DiskManager()->QueueRead(manager, offset, std::move(buffer), PieceSize,
                                             [&](bool, Client::PooledBuffer) { completed.set_value(); });
        }
        ASSERT_EQ(completed.get_future().wait_for(20s), std::future_status::ready);
        // The callback only tells that the job is over; the change to Error may follow later and
        // is waited for separately.
        ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Error; }));
        const auto error = OnLoop([&] { return manager->Error(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Reason(), c.reason);

        manager->Stop();
        EXPECT_EQ(manager->State(), TorrentState::Stopped);
        EXPECT_FALSE(OnLoop([&] { return manager->Error().has_value(); }));
        engine->Unregister(manager);
        engine->Dispose();
        // Removes the plain file, so that the next round can make a folder of that name again.
        fs::remove(made_.DataRoot);
    }
}

TEST_F(EngineIntegrationTest, StopDuringHashCheckEndsStopped) {
    // A slow disk: the check is still running when the stop comes.
    settings_->MaxReadRate.store(PieceSize);
    engine_->Start();
    ASSERT_TRUE(WaitUntil([&] { return engine_->TickCount() >= 2; })); // the read limiter took the rate
    auto manager = Manager(engine_);
    manager->HashCheck(false);
    ASSERT_EQ(manager->State(), TorrentState::Hashing);

    manager->Stop();
    EXPECT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Stopped; }));
    // A check cut short must not count as done, or a later start could rely on an incomplete bit
    // field.
    EXPECT_FALSE(manager->HashChecked());
}

TEST_F(EngineIntegrationTest, DisposeReleasesEveryWaiter) {
    auto manager = Manager(engine_);
    StartAndCheck(manager);
    // A disk that takes no more work: whatever is queued now stays queued.
    settings_->MaxWriteRate.store(1);
    settings_->MaxReadRate.store(1);
    const int ticks = engine_->TickCount();
    // Two ticks, because one may already have been under way when the rates were stored.
    ASSERT_TRUE(WaitUntil([&] { return engine_->TickCount() >= ticks + 2; }));

    constexpr int Each = 4;
    // One more than the limit: the engine must not report itself over with 50 writes waiting, but
    // must with 51.
    constexpr int Writes = ClientEngine::MaxWriteQueue + 1;
    std::atomic<int> writes{0};
    std::atomic<int> reads{0};
    std::atomic<int> readsOk{0};
    std::atomic<int> hashes{0};
    const auto disk = engine_->DiskManager();
    for (int i = 0; i < Writes; ++i) {
        EXPECT_FALSE(engine_->IsWriteBufferOverLimit()) << i;
        // Goes round pieces 0 to 11 and leaves out the short last one, where a full-size block
        // would run past the torrent's end.
        const auto offset = static_cast<std::int64_t>(i % (made_.PieceCount - 1)) * PieceSize; // whole pieces
        disk->QueueWrite(manager, offset, ClientEngine::BufferManager()->GetBuffer(PieceSize), PieceSize,
                         [&](bool) { ++writes; });
    }
    EXPECT_TRUE(engine_->IsWriteBufferOverLimit()); // 51 waiting
    for (int i = 0; i < Each; ++i) {
        disk->QueueRead(manager, static_cast<std::int64_t>(i) * PieceSize,
                        ClientEngine::BufferManager()->GetBuffer(PieceSize), PieceSize,
                        [&](bool ok, Client::PooledBuffer) {
                            ++reads;
                            readsOk += ok;
                        });
        disk->BeginGetHash(manager, i, [&](std::optional<Client::DiskManager::PieceHash>) { ++hashes; });
    }
    EXPECT_EQ(disk->QueuedWrites(), static_cast<std::size_t>(Writes));

    // A stop waiting on the same disk, from another thread.
    std::thread stopper([&] {
        // StopAndWait may throw when the engine is disposed under it, and an exception leaving a
        // thread's function would end the program.
        try {
            manager->StopAndWait();
        } catch (...) {
        }
    });
    // The stop must be under way before Dispose, or no waiter would be caught in the middle.
    ASSERT_TRUE(WaitUntil([&] { return manager->State() != TorrentState::Seeding; }));
    engine_->Dispose();
    stopper.join();

    // Each callback must come although its work was never done. They all refer to counters on this
    // stack, so the test has to see them through before it returns.
    EXPECT_TRUE(WaitUntil([&] { return writes == Writes && reads == Each && hashes == Each; }))
        << writes << " " << reads << " " << hashes;
    EXPECT_EQ(readsOk.load(), 0);
    EXPECT_EQ(disk->QueuedWrites(), 0u);
    EXPECT_EQ(manager->State(), TorrentState::Stopped);
}

TEST_F(EngineIntegrationTest, RunningEngineTicksAndListens) {
    EventLog<Client::EngineStatsEventArgs> stats(engine_->StatsUpdate);
    auto manager = Manager(engine_);
    StartAndCheck(manager);
    const int start = engine_->TickCount();
    EXPECT_TRUE(WaitUntil([&] { return engine_->TickCount() >= start + 2; }));
    EXPECT_GE(stats.WaitFor(2).size(), 2u);
    // Nothing here calls Start on the engine; starting the torrent is enough to set it running.
    EXPECT_TRUE(engine_->IsRunning());
    EXPECT_EQ(engine_->Listener()->Status(), Client::Connections::ListenerStatus::Listening);
    EXPECT_EQ(engine_->Listener()->EndPoint().Address, Platform::IPAddress::Loopback);
    // Port 0 was asked for, so a number above 0 shows that the listener reports the port it was
    // really given.
    EXPECT_GT(engine_->Listener()->EndPoint().Port, 0);
}

} // namespace
