/*
 * Exercises an engine from creation to disposal: which torrents it takes on and lets go, when it
 * ticks, and how speed limits and a DHT reach its torrents. Most tests get engine, listener and
 * torrent settings from a fixture; those that call Create themselves also dispose of the engine.
 * Registration is checked right after the call, because its events are raised on the calling
 * thread. Ticks and DHT announcements happen in the background, so tests wait for them, and code
 * that touches a torrent's mode or limiters is run on the loop.
 */
#include "engine/client/ClientEngine.hpp"

#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/common/MagnetLink.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing::Engine;
using Client::ClientEngine;
using Client::TorrentManager;
using Common::TorrentState;

constexpr const char* Hash = "0123456789ABCDEF0123456789ABCDEF01234567";

// Managers made here share one info hash yet are separate objects, which is what the test of two
// managers for one link needs.
std::shared_ptr<TorrentManager> MagnetManager(const EngineFixture& fixture) {
    return TorrentManager::Create(Common::MagnetLink(std::string("magnet:?xt=urn:btih:") + Hash),
                                  "/nonexistent", fixture.TorrentSettings, "/nonexistent/x.torrent");
}

TEST(ClientEngineTest, MissingArgumentsAreNamedInOrder) {
    auto settings = std::make_shared<Client::EngineSettings>("/x", 0);
    auto listener = std::make_shared<QuietListener>();
    auto writer = std::make_shared<NoFilesWriter>();
    struct Case {
        std::shared_ptr<Client::EngineSettings> settings;
        std::shared_ptr<QuietListener> listener;
        std::shared_ptr<NoFilesWriter> writer;
        const char* name;
    };
    // Each row supplies the arguments before the one it names and leaves the rest null. The first
    // row, with all three null, shows that settings is checked before the others.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "settings"},
        {settings, nullptr, nullptr, "listener"},
        {settings, listener, nullptr, "writer"},
    };
    for (const auto& c : cases) {
        try {
            ClientEngine::Create(c.settings, c.listener, c.writer);
            // Reached only when Create accepts a null argument; an exception of another type
            // escapes the handler and fails the test as well.
            ADD_FAILURE() << c.name;
        } catch (const Platform::ArgumentNullException& e) {
            EXPECT_EQ(e.ParamName(), c.name);
        }
    }
}

TEST(ClientEngineTest, ListenerOnPortZeroTakesTheListenPortAndKeepsItsAddress) {
    auto settings = std::make_shared<Client::EngineSettings>("/x", 51413);
    auto listener = std::make_shared<QuietListener>();
    auto engine = ClientEngine::Create(settings, listener, std::make_shared<NoFilesWriter>());
    // The port comes from the settings, 51413, while the loopback address is the listener's own.
    // Creating the engine assigns the endpoint but does not start listening, as the next check
    // shows.
    EXPECT_EQ(listener->EndPoint(), Platform::IPEndPoint(Platform::IPAddress::Loopback, 51413));
    EXPECT_EQ(listener->Status(), Client::Connections::ListenerStatus::NotListening);
    engine->Dispose();
}

TEST(ClientEngineTest, RegistrationRefusals) {
    EngineFixture fixture;
    auto torrent = MakeTorrent();
    auto manager = fixture.Registered(torrent);

    EXPECT_EQ(InnerMessage([&] { fixture.Engine->Register(manager); }),
              "This manager has already been registered");
    // A different manager object for the same torrent, so this refusal is about the torrent and
    // not about the object registered above.
    auto twin = fixture.Manager(torrent);
    EXPECT_EQ(InnerMessage([&] { fixture.Engine->Register(twin); }),
              "A manager for this torrent has already been registered");
    // A refused registration must leave no trace: the twin belongs to no engine and the list still
    // holds one torrent.
    EXPECT_EQ(twin->Engine(), nullptr);
    EXPECT_EQ(fixture.Engine->Torrents().size(), 1u);

    try {
        fixture.Engine->Register(nullptr);
        ADD_FAILURE();
    } catch (const Platform::ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "manager");
    }
}

TEST(ClientEngineTest, RegistrationRaisesOnTheCallingThreadAndJoinsTheGlobalLimiters) {
    EngineFixture fixture;
    auto manager = fixture.Manager();
    // A torrent's limiter groups already have members of their own, so the test compares against
    // these counts instead of fixed numbers.
    const auto ownDownload = manager->DownloadLimiter()->Count();
    const auto ownUpload = manager->UploadLimiter()->Count();

    // Plain variables are enough here because the handlers run on this thread, before Register or
    // Unregister returns.
    std::thread::id raisedOn;
    int registered = 0;
    int unregistered = 0;
    fixture.Engine->TorrentRegistered.Subscribe([&](const Client::TorrentEventArgs& args) {
        raisedOn = std::this_thread::get_id();
        registered += args.TorrentManager() == manager;
    });
    fixture.Engine->TorrentUnregistered.Subscribe(
        [&](const Client::TorrentEventArgs& args) { unregistered += args.TorrentManager() == manager; });

    fixture.Engine->Register(manager);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(raisedOn, std::this_thread::get_id());
    EXPECT_EQ(manager->Engine(), fixture.Engine);
    // Registering adds one member to each of the torrent's groups, the engine's own limiter, so
    // that a transfer is held to both limits. Unregistering has to take it out again, or the
    // torrent would stay bound to an engine it has left.
    EXPECT_EQ(manager->DownloadLimiter()->Count(), ownDownload + 1);
    EXPECT_EQ(manager->UploadLimiter()->Count(), ownUpload + 1);
    EXPECT_TRUE(fixture.Engine->Contains(manager->Torrent()));
    // Asking about a null torrent is answered with false, whereas registering a null manager
    // throws.
    EXPECT_FALSE(fixture.Engine->Contains(nullptr));

    fixture.Engine->Unregister(manager);
    EXPECT_EQ(unregistered, 1);
    EXPECT_EQ(manager->Engine(), nullptr);
    EXPECT_EQ(manager->DownloadLimiter()->Count(), ownDownload);
    EXPECT_EQ(manager->UploadLimiter()->Count(), ownUpload);
    EXPECT_FALSE(fixture.Engine->Contains(manager->Torrent()));
}

TEST(ClientEngineTest, TwoManagersOfOneMagnetLinkRegisterAndEachUnregistersItself) {
    EngineFixture fixture;
    auto first = MagnetManager(fixture);
    auto second = MagnetManager(fixture);
    // Without this equality the test would prove nothing: the point is that the engine tells apart
    // two managers that compare equal.
    ASSERT_TRUE(*first == *second); // equal info hashes

    fixture.Engine->Register(first);
    fixture.Engine->Register(second);
    // The second is removed while the first stands before it in the list. A search by value would
    // stop at the first and remove the wrong one.
    fixture.Engine->Unregister(second);

    const auto torrents = fixture.Engine->Torrents();
    ASSERT_EQ(torrents.size(), 1u);
    // Compares pointers, not info hashes, so it shows which of the two equal managers was kept.
    EXPECT_EQ(torrents[0], first);
    EXPECT_EQ(second->Engine(), nullptr);
    EXPECT_EQ(first->Engine(), fixture.Engine);
}

TEST(ClientEngineTest, UnregisterRefusesARunningTorrentAndAnotherEnginesTorrent) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    manager->Start();
    ASSERT_EQ(manager->State(), TorrentState::Downloading);
    EXPECT_EQ(InnerMessage([&] { fixture.Engine->Unregister(manager); }),
              "The manager must be stopped before it can be unregistered");
    EXPECT_EQ(manager->Engine(), fixture.Engine);

    EngineFixture other;
    // The torrent is still running here, yet the message is about registration: whether the
    // manager belongs to the engine is checked before whether it is stopped.
    EXPECT_EQ(InnerMessage([&] { other.Engine->Unregister(manager); }),
              "The manager has not been registered with this engine");

    // Unregistering needs a torrent that has fully stopped, so the test waits for the stop instead
    // of only asking for it.
    manager->StopAndWait();
    int unregistered = 0;
    fixture.Engine->TorrentUnregistered.Subscribe([&](const Client::TorrentEventArgs&) { ++unregistered; });
    fixture.Engine->Unregister(manager);
    EXPECT_EQ(unregistered, 1);
    EXPECT_TRUE(fixture.Engine->Torrents().empty());
}

TEST(ClientEngineTest, DisposedEngineRefusesItsOperationsAndItsTorrentsStarts) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    // Made before the engine is disposed, and from a different torrent, so that its refusal below
    // can only come from the disposal and not from a duplicate.
    auto spare = fixture.Manager(MakeTorrent("other", {{"c.bin", 10}}));
    fixture.Engine->Dispose();
    fixture.Engine->Dispose(); // a second call does nothing

    // The engine's own operations throw ObjectDisposedException directly, while the torrent's
    // operations further down report the disposed engine through a message.
    const std::vector<std::function<void()>> refused = {
        [&] { fixture.Engine->Register(spare); },
        [&] { fixture.Engine->Unregister(manager); },
        [&] { fixture.Engine->Contains(manager->Torrent()); },
        [&] { fixture.Engine->Start(); },
    };
    for (const auto& operation : refused)
        EXPECT_THROW(operation(), Platform::ObjectDisposedException);

    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { manager->Start(); }, [&] { manager->Pause(); }, [&] { manager->HashCheck(false); }})
        EXPECT_EQ(InnerMessage(operation), "The registered engine has been disposed");
    // The refused calls must not have moved the torrent out of its stopped state halfway.
    EXPECT_EQ(manager->State(), TorrentState::Stopped);
}

TEST(ClientEngineTest, TicksOnlyOnceRunningAndRaisesStatsUpdate) {
    EngineFixture fixture;
    EventLog<Client::EngineStatsEventArgs> stats(fixture.Engine->StatsUpdate);
    // Three tick periods pass without a tick while nothing runs.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(fixture.Engine->TickCount(), 0);
    EXPECT_TRUE(stats.Events().empty());

    fixture.Engine->Start();
    EXPECT_TRUE(fixture.Engine->IsRunning());
    EXPECT_EQ(fixture.Listener->Status(), Client::Connections::ListenerStatus::Listening);
    EXPECT_TRUE(WaitUntil([&] { return fixture.Engine->TickCount() >= 2; }));
    // Waits for two events instead of reading the log at once, as their delivery may lag behind
    // the tick counter.
    EXPECT_GE(stats.WaitFor(2).size(), 2u);
}

TEST(ClientEngineTest, StaysRunningAndListeningAfterItsLastTorrentStops) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    // The engine is never started explicitly in this test; starting a torrent is what brings it
    // up, and stopping that torrent does not take it down again.
    manager->Start();
    manager->StopAndWait();
    EXPECT_TRUE(fixture.Engine->IsRunning());
    EXPECT_EQ(fixture.Listener->Status(), Client::Connections::ListenerStatus::Listening);
}

TEST(ClientEngineTest, TorrentRefillLeavesTheGlobalLimitersAlone) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    // The manager was created with this same settings object, so the new limits reach it without a
    // further call, but its limiters only take them up in UpdateLimiters.
    fixture.TorrentSettings->MaxDownloadSpeed.store(50000);
    fixture.TorrentSettings->MaxUploadSpeed.store(50000);
    OnLoop([&] { manager->UpdateLimiters(); });
    // The torrent's own limiters now hold about a second of 50 kB/s...
    EXPECT_FALSE(manager->DownloadLimiter()->TryProcess(1'000'000));
    EXPECT_FALSE(manager->UploadLimiter()->TryProcess(1'000'000));
    // ...while the engine's, members of the torrent's groups, still have no limit.
    EXPECT_TRUE(fixture.Engine->DownloadLimiter()->TryProcess(1'000'000));
    EXPECT_TRUE(fixture.Engine->UploadLimiter()->TryProcess(1'000'000));
}

TEST(ClientEngineTest, LimitsSetBeforehandHoldFromTheFirstByte) {
    // Not only from the limiters' first tick a second later: on a fast link a
    // whole torrent arrives within that second.
    auto settings = std::make_shared<Client::EngineSettings>("/nonexistent", 0);
    // The limits must be in the settings before Create, since the test asks the limiters straight
    // away, with no tick in between. One request of 1'000'000 bytes is twenty times what a second
    // at 50000 allows.
    settings->SetGlobalMaxDownloadSpeed(50000);
    settings->SetGlobalMaxUploadSpeed(50000);
    auto engine =
        ClientEngine::Create(settings, std::make_shared<QuietListener>(), std::make_shared<NoFilesWriter>());
    EXPECT_FALSE(engine->DownloadLimiter()->TryProcess(1'000'000));
    EXPECT_FALSE(engine->UploadLimiter()->TryProcess(1'000'000));

    auto torrentSettings = EngineFixture::MakeTorrentSettings();
    torrentSettings->MaxDownloadSpeed.store(50000);
    torrentSettings->MaxUploadSpeed.store(50000);
    // This manager is never registered, so the refusals below come from its own settings and not
    // from the engine's limiters.
    auto manager = TorrentManager::Create(MakeTorrent(), "/nonexistent/save", torrentSettings);
    EXPECT_FALSE(manager->DownloadLimiter()->TryProcess(1'000'000));
    EXPECT_FALSE(manager->UploadLimiter()->TryProcess(1'000'000));
    engine->Dispose();
}

TEST(ClientEngineTest, ReplacedDhtIsDisposedAndTorrentsFollowTheNewOne) {
    EngineFixture fixture;
    fixture.TorrentSettings->DhtEnabled.store(true);
    auto first = std::make_shared<RecordingDht>();
    auto second = std::make_shared<RecordingDht>();
    fixture.Engine->RegisterDht(first);
    auto manager = fixture.Registered();
    manager->Start();
    // Starting the torrent looks for peers once by itself, before any DHT has been reported ready.
    EXPECT_EQ(first->Lookups.load(), 1);
    EXPECT_EQ(first->PeersFound().Count(), 1u);

    fixture.Engine->RegisterDht(second);
    EXPECT_EQ(first->Disposals.load(), 1);
    // The engine has to drop its handler from the old DHT as well as dispose of it, and the new
    // one must end up with exactly one handler.
    EXPECT_EQ(first->PeersFound().Count(), 0u);
    EXPECT_EQ(second->PeersFound().Count(), 1u);

    // Ready: every started torrent that may use the DHT announces and looks for peers.
    second->CurrentState = Client::DhtState::Ready;
    second->StateChanged().Raise();
    EXPECT_TRUE(WaitUntil([&] { return second->Lookups.load() == 1 && second->Announces.load() == 1; }));
}

TEST(ClientEngineTest, OnlyStartedPublicTorrentsAnnounceWhenTheDhtIsReady) {
    EngineFixture fixture;
    fixture.TorrentSettings->DhtEnabled.store(true);
    auto dht = std::make_shared<RecordingDht>();
    fixture.Engine->RegisterDht(dht);
    fixture.Registered()->Start();
    fixture.Registered(MakeTorrent("never started", {{"s.bin", 10000}}));
    fixture.Registered(MakeTorrent("private", {{"p.bin", 10000}}, 32768, true))->Start();
    // Two torrents were started but only one lookup is counted, so the private one asked for none.
    const int lookupsAtStart = dht->Lookups.load();
    EXPECT_EQ(lookupsAtStart, 1);
    dht->CurrentState = Client::DhtState::Ready;
    dht->StateChanged().Raise();
    EXPECT_TRUE(WaitUntil([&] { return dht->Announces.load() == 1; }));
    OnLoop([] {}); // the announcing task has run to its end
    // The wait above ends as soon as the count reaches one, so a second, unwanted announcement
    // would go unseen. Checking again after the loop has caught up reveals it.
    EXPECT_EQ(dht->Announces.load(), 1);
    EXPECT_EQ(dht->Lookups.load(), lookupsAtStart + 1);
}

TEST(ClientEngineTest, PeerIdIsThePrefixAndTwelveDigitsBelowNine) {
    // The digits vary from call to call, so a single id could miss a stray 9; fifty ids give 600
    // digits to check.
    for (int i = 0; i < 50; ++i) {
        const auto id = ClientEngine::GeneratePeerId();
        ASSERT_EQ(id.size(), 20u);
        ASSERT_EQ(id.substr(0, 8), Client::ClientIdentity::ClientPrefix());
        for (char c : id.substr(8))
            ASSERT_TRUE(c >= '0' && c <= '8') << id;
    }
}

// The disk's limiters follow the settings on even ticks only (once a second):
// a limit set just after an even tick holds from the next even one. A mode
// that only watches does the looking from inside the tick, after the engine's
// own step of the same tick.
TEST(ClientEngineTest, TheDiskLimitersFollowTheSettingsOnEvenTicks) {
    struct Sample {
        int Tick;
        bool WriteUnlimited;
        bool ReadUnlimited;
    };
    // Keeps only a weak reference to the engine. The mode is held by a manager registered with
    // that engine, so a strong one could keep the engine alive through its own torrent.
    class WatchingMode final : public Client::StoppedMode {
    public:
        WatchingMode(std::weak_ptr<TorrentManager> manager, std::shared_ptr<ClientEngine> engine)
            : StoppedMode(std::move(manager)), engine_(std::move(engine)) {}
        // The engine passes stopped torrents over.
        Common::TorrentState State() const override { return Common::TorrentState::Paused; }
        void Tick(int counter) override {
            if (counter == 0)
                return; // the tick of the mode switch, not the engine's
            auto engine = engine_.lock();
            if (!engine)
                return;
            // Ticks add samples on the loop's thread while the test's thread reads them through
            // Samples, which hands out a copy.
            std::lock_guard lock(mutex_);
            if (samples_.empty() && counter % 2 != 0)
                return; // the limit is set at an even tick, after its refill
            const auto& disk = *engine->DiskManager();
            samples_.push_back({counter, disk.WriteLimiter()->Unlimited(), disk.ReadLimiter()->Unlimited()});
            // The limits are set once, after the first sample is stored, so that sample still
            // shows the state before them.
            if (samples_.size() == 1) {
                engine->Settings()->MaxWriteRate.store(100000);
                engine->Settings()->MaxReadRate.store(100000);
            }
        }
        std::vector<Sample> Samples() const {
            std::lock_guard lock(mutex_);
            return samples_;
        }

    private:
        std::weak_ptr<ClientEngine> engine_;
        mutable std::mutex mutex_;
        std::vector<Sample> samples_;
    };

    EngineFixture fixture;
    auto manager = fixture.Registered();
    std::shared_ptr<WatchingMode> mode;
    // Creates and installs the mode as one task on the loop, before the engine starts, so the
    // first engine tick already finds it in place.
    OnLoop([&] {
        mode = std::make_shared<WatchingMode>(manager, fixture.Engine);
        manager->SetMode(mode);
    });
    fixture.Engine->Start();
    ASSERT_TRUE(WaitUntil([&] { return mode->Samples().size() >= 3; }));
    const auto samples = mode->Samples();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("tick " + std::to_string(samples[i].Tick));
        // The samples must come from consecutive ticks, or the index would not tell even ticks
        // from odd ones below.
        EXPECT_EQ(samples[i].Tick, samples[0].Tick + static_cast<int>(i));
        // Unlimited until the even tick after the limit was set.
        EXPECT_EQ(samples[i].WriteUnlimited, i < 2);
        EXPECT_EQ(samples[i].ReadUnlimited, i < 2);
    }
}

} // namespace
