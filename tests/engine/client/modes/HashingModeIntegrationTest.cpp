// The hash check against real files through a running engine and its disk:
// each piece's bit follows its data, a check with autoStart ends seeding a
// complete torrent, and a stop in the middle of a check waits for the check
// to end and leaves the torrent stopped and unchecked.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/engine/client/support/ModeTestSupport.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/EngineSettings.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/modes/HashingMode.hpp"
#include "engine/client/rates/RateLimiter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace Kelvane::Testing::Modes {
namespace {

using namespace std::chrono_literals;
using Common::TorrentState;

class HashingModeIntegrationTest : public ::testing::Test {
protected:
    HashingModeIntegrationTest() {
        char pattern[] = "/tmp/halvorn-hashing-XXXXXX";
        Folder = ::mkdtemp(pattern);
        std::ofstream(Folder / "small.torrent", std::ios::binary) << Small.Encoded;
    }
    ~HashingModeIntegrationTest() override {
        Harness.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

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
    std::filesystem::path Folder;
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

} // namespace
} // namespace Kelvane::Testing::Modes
