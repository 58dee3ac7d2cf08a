#include "engine/client/TorrentManager.hpp"

#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/picking/NullPicker.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/MagnetLink.hpp"
#include "platform/Uri.hpp"
#include "tests/engine/client/support/DiskTestSupport.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing::Engine;
using Client::TorrentManager;
using Common::TorrentState;
using TorrentEvent = Client::Tracker::TorrentEvent;

// The peer id is left empty, so a manager can tell two such peers apart by address alone.
std::shared_ptr<Client::Peer> PeerAt(const std::string& address) {
    return std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://" + address));
}

Platform::IPEndPoint EndPointAt(const char* address, int port) {
    return Platform::IPEndPoint(Platform::IPAddress::Parse(address), port);
}

// Each case pairs a torrent and an optional folder with the paths the manager must settle on.
// Names come from the torrent or the caller, so they must not lead out of the save path: "../up"
// loses its slash and becomes the plain element "..up".
TEST(TorrentManagerTest, FilesLieInOneFolderNamedSafelyInsideTheSavePath) {
    const auto settings = EngineFixture::MakeTorrentSettings();
    struct Case {
        const char* what;
        std::shared_ptr<Common::Torrent> torrent;
        std::optional<std::string> baseDirectory; // none: from the torrent
        std::string savePath;
        std::string expectedFolder; // "#" stands for the info hash in hex
        std::vector<std::string> expectedFiles;
    };
    const std::vector<Case> cases = {
        {"one file goes straight into the save path",
         MakeTorrent("song.mp3", {{"", 1000}}),
         std::nullopt,
         "/s",
         "/s",
         {"/s/song.mp3"}},
        {"a lone file's name loses the characters names may not hold",
         MakeTorrent("x y:z?.txt", {{"", 1000}}),
         std::nullopt,
         "/s/",
         "/s",
         {"/s/x yz.txt"}},
        {"several files go into a folder named after the torrent",
         MakeTorrent("My:Torrent?", {{"a", 10}, {"d/b", 20}}),
         std::nullopt,
         "/s",
         "/s/MyTorrent",
         {"/s/MyTorrent/a", "/s/MyTorrent/d/b"}},
        {"a name with nothing usable left becomes the info hash",
         MakeTorrent("???", {{"a", 10}, {"b", 20}}),
         std::nullopt,
         "/s",
         "/s/#",
         {"/s/#/a", "/s/#/b"}},
        {"a given folder is one element",
         MakeTorrent(),
         "../up",
         "/s",
         "/s/..up",
         {"/s/..up/a.bin", "/s/..up/dir/b.bin"}},
        {"a given parent folder becomes the info hash",
         MakeTorrent(),
         "..",
         "/s",
         "/s/#",
         {"/s/#/a.bin", "/s/#/dir/b.bin"}},
        {"an empty given folder is the save path itself",
         MakeTorrent(),
         "",
         "/s",
         "/s",
         {"/s/a.bin", "/s/dir/b.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An absent folder and an empty one are different requests: without one the manager
        // derives the folder from the torrent, while "" puts the files straight into the save
        // path. That is why the case holds an optional and the call has two forms.
        auto manager = c.baseDirectory
                           ? TorrentManager::Create(c.torrent, c.savePath, settings, *c.baseDirectory)
                           : TorrentManager::Create(c.torrent, c.savePath, settings);
        // Puts the info hash where the case has "#", since the hash is not known when the table is
        // written. Only the first "#" is replaced, which is enough as no expected path has two.
        auto expand = [&](std::string path) {
            if (const auto at = path.find('#'); at != std::string::npos)
                path.replace(at, 1, c.torrent->InfoHash().ToHex());
            return path;
        };
        EXPECT_EQ(manager->SavePath(), expand(c.expectedFolder));
        ASSERT_EQ(manager->Files().size(), c.expectedFiles.size());
        for (std::size_t i = 0; i < c.expectedFiles.size(); ++i)
            EXPECT_EQ(manager->Files()[i]->FullPath(), expand(c.expectedFiles[i]));
    }
}

// The exception must carry the name of the argument at fault. The magnet link in the last case
// parses but has no hash in it, so it is the missing info hash that gets reported.
TEST(TorrentManagerTest, MissingArgumentsAreNamed) {
    const auto settings = EngineFixture::MakeTorrentSettings();
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { TorrentManager::Create(std::shared_ptr<Common::Torrent>(), "/s", settings); }, "torrent"},
        {[&] { TorrentManager::Create(MakeTorrent(), "/s", nullptr); }, "settings"},
        {[&] { TorrentManager::Create(MakeTorrent(), "/s", nullptr, "x"); }, "settings"},
        {[&] { TorrentManager::Create(Common::MagnetLink("magnet:?dn=nothing"), "/s", settings, "/t"); },
         "infoHash"},
    };
    for (const auto& [create, name] : cases) {
        // A call that returns reaches ADD_FAILURE, and an exception of another type passes this
        // handler and fails the test through gtest.
        try {
            create();
            ADD_FAILURE() << name;
        } catch (const Platform::ArgumentNullException& e) {
            EXPECT_EQ(e.ParamName(), name);
        }
    }
}

// A manager made by the fixture but not registered has no engine to run on. The failed Start must
// also leave the state as it was.
TEST(TorrentManagerTest, StartingAnUnregisteredManagerFails) {
    EngineFixture fixture;
    auto manager = fixture.Manager();
    EXPECT_EQ(InnerMessage([&] { manager->Start(); }), "This manager has not been registed with an Engine");
    EXPECT_EQ(manager->State(), TorrentState::Stopped);
}

// With no files on disk the check still reports every piece, in index order and as failed, before
// the download begins. The tracker hears of the start once.
TEST(TorrentManagerTest, StartWithoutDataFindsEveryPieceMissingAndDownloads) {
    auto tracker = std::make_shared<RecordingTracker>();
    TrackerFactoryScope factory(tracker);
    EngineFixture fixture;
    auto manager = fixture.Registered();
    const int pieces = manager->Torrent()->Pieces().Count();
    // Subscribed before Start, because the check raises its events during that call and a later
    // log would miss them.
    EventLog<Client::PieceHashedEventArgs> hashed(manager->PieceHashed);

    manager->Start();

    // The hash check ends at its first tick, inside Start.
    EXPECT_EQ(manager->State(), TorrentState::Downloading);
    EXPECT_TRUE(manager->HashChecked());
    const auto events = hashed.WaitFor(pieces);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(pieces));
    for (int i = 0; i < pieces; ++i) {
        EXPECT_EQ(events[i].PieceIndex(), i);
        EXPECT_FALSE(events[i].HashPassed());
    }
    // The bitfield belongs to the engine loop, so it is read there and not on the test's thread.
    EXPECT_TRUE(OnLoop([&] { return manager->Bitfield()->AllFalse(); }));
    EXPECT_EQ(tracker->Events(), std::vector<TorrentEvent>{TorrentEvent::Started});
}

// A name set by the user is for display only: neither the metainfo nor the folder follows it, and
// an empty name brings the torrent's own back. Once the manager is registered the name is fixed,
// and a refused change leaves the earlier one in place.
TEST(TorrentManagerTest, AGivenNameIsShownWhileTheMetainfoKeepsItsOwn) {
    EngineFixture fixture;
    auto torrent = MakeTorrent();
    auto manager = fixture.Manager(torrent);
    const std::string savePath = manager->SavePath();
    manager->SetName("Holiday");
    EXPECT_EQ(manager->Name(), "Holiday");
    EXPECT_EQ(torrent->Name(), "two files");
    EXPECT_EQ(manager->SavePath(), savePath) << "the files stay where they were put";
    manager->SetName("");
    EXPECT_EQ(manager->Name(), "two files");

    manager->SetName("Holiday");
    fixture.Engine->Register(manager);
    EXPECT_EQ(manager->Name(), "Holiday");
    EXPECT_THROW(manager->SetName("Later"), Platform::InvalidOperationException);
    EXPECT_EQ(manager->Name(), "Holiday");
}

// The refusal names the current state, so the message depends on Start having reached Downloading
// by the time it returns.
TEST(TorrentManagerTest, HashCheckOnlyWhenStopped) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    manager->Start();
    EXPECT_EQ(InnerMessage([&] { manager->HashCheck(false); }),
              "A hashcheck can only be performed when the manager is stopped. State is: Downloading");
}

// A pause is not a stop: the tracker sees a single Started over two calls to Start, and no Stopped
// in between.
TEST(TorrentManagerTest, PauseHoldsTransfersAndStartResumesWithoutAnnouncing) {
    auto tracker = std::make_shared<RecordingTracker>();
    TrackerFactoryScope factory(tracker);
    EngineFixture fixture;
    auto manager = fixture.Registered();

    manager->Pause(); // stopped: nothing happens
    EXPECT_EQ(manager->State(), TorrentState::Stopped);

    manager->Start();
    manager->Pause();
    EXPECT_EQ(manager->State(), TorrentState::Paused);
    // Asks for zero bytes, so that a used-up rate cannot be the cause: a refusal can only come
    // from the pause. The same request passes after the resume.
    EXPECT_FALSE(manager->DownloadLimiter()->TryProcess(0));
    EXPECT_FALSE(manager->UploadLimiter()->TryProcess(0));

    manager->Start();
    EXPECT_EQ(manager->State(), TorrentState::Downloading);
    EXPECT_TRUE(manager->DownloadLimiter()->TryProcess(0));
    EXPECT_EQ(tracker->Events(), std::vector<TorrentEvent>{TorrentEvent::Started});
}

// Counts the sweeps for timed-out block requests that reach the bottom of the chain.
class SweepCountingPicker final : public Client::NullPicker {
public:
    // Atomic because the engine's tick raises it while the test's thread reads and clears it.
    std::atomic<int> Sweeps{0};
    void CancelTimedOutRequests() override { ++Sweeps; }
};

// Three torrents share one engine and differ only in state, each with a counting picker of its
// own. The running one serves as the clock: its sweeps prove that ticks have passed in which the
// other two were left out.
TEST(TorrentManagerTest, TheEngineTickSweepsTimedOutRequestsOfRunningTorrentsOnly) {
    EngineFixture fixture;
    auto running = fixture.Registered(MakeTorrent("running", {{"a.bin", 40000}}));
    auto paused = fixture.Registered(MakeTorrent("paused", {{"a.bin", 40000}}));
    auto stopped = fixture.Registered(MakeTorrent("stopped", {{"a.bin", 40000}}));
    const auto runningPicker = std::make_shared<SweepCountingPicker>();
    const auto pausedPicker = std::make_shared<SweepCountingPicker>();
    const auto stoppedPicker = std::make_shared<SweepCountingPicker>();
    running->Start();
    paused->Start();
    running->ChangePicker(runningPicker);
    paused->ChangePicker(pausedPicker);
    stopped->ChangePicker(stoppedPicker);
    paused->Pause();
    ASSERT_EQ(paused->State(), TorrentState::Paused);
    // Every sweep counted from here comes from a tick that ran after the pause.
    pausedPicker->Sweeps.store(0);
    runningPicker->Sweeps.store(0);

    // Waits for two sweeps, since the first may belong to a tick already under way when the
    // counters were cleared. The second needs a further tick, which would have swept the paused
    // torrent as well if pausing did not exempt it.
    ASSERT_TRUE(WaitUntil([&] { return runningPicker->Sweeps.load() >= 2; }));
    EXPECT_EQ(pausedPicker->Sweeps.load(), 0);
    EXPECT_EQ(stoppedPicker->Sweeps.load(), 0);

    // Resumed, it is swept again.
    paused->Start();
    EXPECT_EQ(paused->State(), TorrentState::Downloading);
    EXPECT_TRUE(WaitUntil([&] { return pausedPicker->Sweeps.load() > 0; }));
    EXPECT_EQ(stoppedPicker->Sweeps.load(), 0);
}

// Reaches Seeding from a full fast resume record without hashing, which needs the writer to report
// the files as present. Then the files vanish, and a second Start must neither look for them nor
// change the state.
TEST(TorrentManagerTest, StartOnARunningTorrentDoesNothing) {
    EngineFixture fixture;
    fixture.Writer->FilesExist.store(true);
    auto torrent = MakeTorrent();
    auto manager = fixture.Registered(torrent);
    Common::BitField all(torrent->Pieces().Count());
    all.SetAll(true);
    manager->LoadFastResume(Common::FastResume(torrent->InfoHash(), all));
    manager->Start();
    ASSERT_EQ(manager->State(), TorrentState::Seeding);

    // Files that vanish under a running torrent are found by its next start, not by a repeated one.
    // (The first start's own look at the files, made complete on the disk loop, is over first.)
    Client::MainLoop::DiskIOLoop().QueueWaitTask([] {});
    fixture.Writer->FilesExist.store(false);
    // Sampled only after the disk loop has been drained. A question left over from the first Start
    // would otherwise be counted against the second.
    const int asked = fixture.Writer->ExistsAsked.load();
    EXPECT_EQ(InnerMessage([&] { manager->Start(); }), "no failure");
    EXPECT_EQ(fixture.Writer->ExistsAsked.load(), asked);
    EXPECT_EQ(manager->State(), TorrentState::Seeding);
    EXPECT_TRUE(manager->HashChecked());
}

// The fast resume record marks all pieces as present, while the recheck finds none. An empty
// bitfield at the end therefore proves that the torrent started on the result of the recheck and
// not on the older record.
TEST(TorrentManagerTest, StartDuringARecheckWaitsForItsResult) {
    EngineFixture fixture;
    fixture.Writer->FilesExist.store(true);
    std::promise<void> release;
    fixture.Writer->ReadGate = release.get_future().share();
    auto torrent = MakeTorrent();
    auto manager = fixture.Registered(torrent);
    Common::BitField all(torrent->Pieces().Count());
    all.SetAll(true);
    manager->LoadFastResume(Common::FastResume(torrent->InfoHash(), all));
    ASSERT_TRUE(manager->HashChecked());

    // HashCheck returns while its reads are still held at the gate. The earlier verdict is
    // withdrawn at once, so HashChecked is false for as long as the check runs.
    manager->HashCheck(false); // its reads wait at the gate
    EXPECT_EQ(manager->State(), TorrentState::Hashing);
    EXPECT_FALSE(manager->HashChecked());
    // The gate is opened from a second thread because Start may not return until the check is
    // over, and the test's own thread could then never open it. The delay lets Start be called
    // while the reads are still held.
    std::thread opener([&] {
        std::this_thread::sleep_for(300ms);
        release.set_value();
    });
    manager->Start();
    opener.join();

    // Every read comes back empty: the check finds every piece missing, and the torrent starts on that.
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Downloading; }));
    EXPECT_TRUE(WaitUntil([&] { return manager->HashChecked(); }));
    EXPECT_TRUE(OnLoop([&] { return manager->Bitfield()->AllFalse(); }));
    EXPECT_EQ(manager->State(), TorrentState::Downloading);
}

// A check cut short by disposal knows nothing about the pieces it did not read. The manager must
// end up stopped and unchecked, even though the record loaded earlier had marked it as checked,
// and it must refuse to write a new record.
TEST(TorrentManagerTest, DisposalDuringACheckLeavesItUnfinishedAndRecordsNothing) {
    EngineFixture fixture;
    fixture.Writer->FilesExist.store(true);
    std::promise<void> release;
    fixture.Writer->ReadGate = release.get_future().share();
    auto torrent = MakeTorrent();
    auto manager = fixture.Registered(torrent);
    Common::BitField all(torrent->Pieces().Count());
    all.SetAll(true);
    manager->LoadFastResume(Common::FastResume(torrent->InfoHash(), all));

    manager->HashCheck(false); // its first read waits at the gate
    // Opens the gate from another thread, as Dispose may have to wait for the read that is held
    // there.
    std::thread opener([&] {
        std::this_thread::sleep_for(300ms);
        release.set_value();
    });
    fixture.Engine->Dispose(); // fails every piece the disk has not read
    opener.join();

    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Stopped; }));
    EXPECT_FALSE(manager->HashChecked());
    EXPECT_EQ(
        InnerMessage([&] { manager->SaveFastResume(); }),
        "not wrapped: Fast resume data cannot be created when the TorrentManager has not been hash checked");
}

// Two errors are reported in a row and the first must win, as a later one is often just a
// consequence. Start does not clear the error; Stop does, and it has to do so on the engine loop.
TEST(TorrentManagerTest, ErrorKeepsTheFirstCauseAndStopLeavesItOnTheEngineLoop) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    manager->Start();
    TorrentManager::SetError(manager, Client::Reason::ReadFailure,
                             std::make_exception_ptr(std::runtime_error("first")));
    TorrentManager::SetError(manager, Client::Reason::WriteFailure,
                             std::make_exception_ptr(std::runtime_error("second")));
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Error; }));
    const auto error = OnLoop([&] { return manager->Error(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Reason(), Client::Reason::ReadFailure);
    manager->Start(); // only Stop leaves the error state
    EXPECT_EQ(manager->State(), TorrentState::Error);

    // While the loop is busy, Stop waits for it instead of switching modes on
    // the calling thread.
    std::promise<void> release;
    auto released = release.get_future().share();
    // Occupies the engine loop until the promise is fulfilled. The task holds its own copy of the
    // shared future.
    Client::MainLoop::EngineLoop().QueueTask([released] { released.wait(); });
    std::thread stopper([&] { manager->Stop(); });
    std::this_thread::sleep_for(200ms);
    // Stop has had 200 ms on its own thread, and the state is still Error because the loop has not
    // been free to make the switch.
    EXPECT_EQ(manager->State(), TorrentState::Error);
    // Must come before the join: the stopper is waiting for the loop, and the loop is waiting for
    // this promise.
    release.set_value();
    stopper.join();

    EXPECT_EQ(manager->State(), TorrentState::Stopped);
    EXPECT_FALSE(OnLoop([&] { return manager->Error().has_value(); }));
}

// A full disk fails the writes already queued; once the user makes room and
// stops and starts the torrent, those late reports must not stop it again.
TEST(TorrentManagerTest, ADiskFailureFromBeforeAStopAndStartLeavesTheNewRunAlone) {
    EngineFixture fixture;
    auto manager = fixture.Registered();
    manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Downloading; }));
    // A target remembers the run in which it was made. This one is taken during the first run and
    // kept, so that its Run value can later play the part of a report that arrives late.
    const Client::DiskManager::Target before(manager);
    manager->Stop();
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Stopped; }));
    TorrentManager::SetError(manager, Client::Reason::WriteFailure,
                             std::make_exception_ptr(std::runtime_error("stale")), before.Run);
    OnLoop([] { return 0; }); // the report's task has run
    EXPECT_EQ(manager->State(), TorrentState::Stopped);
    manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Downloading; }));
    // The same stale report again, now while the torrent is downloading. Here the state alone
    // would let it through, and only the run value tells it from a fresh failure.
    TorrentManager::SetError(manager, Client::Reason::WriteFailure,
                             std::make_exception_ptr(std::runtime_error("stale")), before.Run);
    OnLoop([] { return 0; });
    EXPECT_EQ(manager->State(), TorrentState::Downloading);

    // A target made in the current run must still stop the torrent, which shows that the stale
    // reports were dropped for their run and not because errors are ignored after a restart.
    const Client::DiskManager::Target now(manager);
    TorrentManager::SetError(manager, Client::Reason::WriteFailure,
                             std::make_exception_ptr(std::runtime_error("current")), now.Run);
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Error; }));
}

// Piece 1 is shared by both files, so skipping dir/b.bin frees only pieces 2 and 3. Having {0, 1}
// is complete, {0} is not because a.bin still lacks piece 1, and having the skipped pieces too
// does no harm.
TEST(TorrentManagerTest, CompleteIgnoresPiecesOnlySkippedFilesNeed) {
    EngineFixture fixture;
    // a.bin holds pieces 0 and 1, dir/b.bin pieces 1 to 3.
    auto manager = fixture.Manager();
    manager->Files()[1]->SetPriority(Common::Priority::DoNotDownload);
    struct Case {
        std::vector<int> have;
        bool complete;
    };
    for (const auto& c : {Case{{0, 1}, true}, Case{{0}, false}, Case{{0, 1, 2, 3}, true}, Case{{}, false}}) {
        const bool complete = OnLoop([&] {
            // Cleared first so that no bits carry over from the case before. Setting the bits and
            // asking happen in one loop task, so nothing else on the loop can come between them.
            manager->Bitfield()->SetAll(false);
            for (int index : c.have)
                manager->Bitfield()->Set(index, true);
            return manager->Complete();
        });
        EXPECT_EQ(complete, c.complete) << c.have.size();
    }
}

// Goes through the states in which a record may not be saved or loaded: not yet checked, no
// metadata, a record for another torrent, and a torrent that is running.
TEST(TorrentManagerTest, FastResumeRefusals) {
    EngineFixture fixture;
    auto torrent = MakeTorrent();
    auto manager = fixture.Registered(torrent);
    // Made from the same info hash as the torrent, so the matching record is refused for the
    // missing metadata and not for a wrong hash.
    auto magnet =
        TorrentManager::Create(Common::MagnetLink("magnet:?xt=urn:btih:" + torrent->InfoHash().ToHex()), "/s",
                               fixture.TorrentSettings, "/t");
    const Common::BitField pieces(torrent->Pieces().Count());
    const Common::FastResume matching(torrent->InfoHash(), pieces);

    // The "not wrapped" prefix marks an exception thrown as it is. LoadFastResume reports its
    // refusals inside another exception, so its messages come without the prefix.
    EXPECT_EQ(
        InnerMessage([&] { manager->SaveFastResume(); }),
        "not wrapped: Fast resume data cannot be created when the TorrentManager has not been hash checked");
    EXPECT_EQ(InnerMessage([&] { magnet->SaveFastResume(); }),
              "not wrapped: This action cannot be performed until metadata has been retrieved");
    EXPECT_EQ(InnerMessage([&] { magnet->LoadFastResume(matching); }),
              "This action cannot be performed until metadata has been retrieved");

    // Each record is wrong in one respect only: this one has the right number of pieces and
    // another hash, the next has the right hash and 5 pieces where the torrent has 4.
    const Common::FastResume otherHash(MakeTorrent("other", {{"x", 100000}})->InfoHash(), pieces);
    const Common::FastResume otherLength(torrent->InfoHash(), Common::BitField(pieces.Length() + 1));
    for (const auto* record : {&otherHash, &otherLength}) {
        try {
            manager->LoadFastResume(*record);
            ADD_FAILURE();
        } catch (const Common::TorrentException& e) {
            // Rethrown to get at the type and parameter name of the cause, which its message alone
            // would not show.
            try {
                std::rethrow_exception(e.InnerException());
            } catch (const Platform::ArgumentException& inner) {
                EXPECT_EQ(inner.ParamName(), "fastResumeData");
                EXPECT_STREQ(inner.what(), "The fast resume data does not match this torrent");
            }
        }
    }

    manager->Start();
    Common::BitField all(pieces.Length());
    all.SetAll(true);
    EXPECT_EQ(InnerMessage([&] { manager->LoadFastResume(Common::FastResume(torrent->InfoHash(), all)); }),
              "Can only load FastResume when the torrent is stopped");
    // The refused record had every bit set, so an empty bitfield proves that nothing of it was
    // taken over.
    EXPECT_TRUE(OnLoop([&] { return manager->Bitfield()->AllFalse(); }));
}

TEST(TorrentManagerTest, FastResumeRoundTripsAndSkipsTheHashCheck) {
    EngineFixture fixture;
    fixture.Writer->FilesExist.store(true);
    auto manager = fixture.Registered();
    manager->Start(); // every read comes back empty: all pieces missing
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Downloading; }));
    // Stopped first, so that no running transfer or check touches the bits set by hand below.
    manager->StopAndWait();
    OnLoop([&] {
        manager->Bitfield()->Set(0, true);
        manager->Bitfield()->Set(3, true);
    });
    const auto encoded = manager->SaveFastResume().Encode();
    // The first manager leaves the engine before a second one with the same info hash is
    // registered.
    fixture.Engine->Unregister(manager);

    const Common::FastResume record(encoded);
    auto restored = fixture.Registered(MakeTorrent()); // the same torrent, loaded again
    // Both logs start before the record is loaded. Loading raises one event per piece, just as a
    // real check would.
    EventLog<Client::PieceHashedEventArgs> hashed(restored->PieceHashed);
    EventLog<Client::TorrentStateChangedEventArgs> states(restored->TorrentStateChanged);
    restored->LoadFastResume(record);

    const auto events = hashed.WaitFor(4);
    ASSERT_EQ(events.size(), 4u);
    const bool expected[] = {true, false, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].PieceIndex(), i);
        EXPECT_EQ(events[i].HashPassed(), expected[i]);
    }
    EXPECT_TRUE(restored->HashChecked());
    // a.bin covers pieces 0 and 1, dir/b.bin pieces 1 to 3.
    EXPECT_EQ(restored->Files()[0]->BitField().ToString(), "T F");
    // Each file sees only its own stretch of the pieces T F F T: a.bin takes the first two,
    // dir/b.bin the last three, and piece 1 shows up in both.
    EXPECT_EQ(restored->Files()[1]->BitField().ToString(), "F F T");

    restored->Start();
    EXPECT_EQ(restored->State(), TorrentState::Downloading);
    // The first change seen is straight from Stopped to Downloading. A hash check would have put
    // Hashing in between.
    const auto changes = states.WaitFor(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].OldState(), TorrentState::Stopped);
    EXPECT_EQ(changes[0].NewState(), TorrentState::Downloading);
}

// A record is believed only as long as the files are there. This test leaves the writer's
// FilesExist unset, so Start drops the four verified pieces and begins again from nothing.
TEST(TorrentManagerTest, VerifiedPiecesWhoseFilesVanishedAreHashedAgain) {
    EngineFixture fixture;
    auto torrent = MakeTorrent();
    auto manager = fixture.Registered(torrent);
    Common::BitField all(torrent->Pieces().Count());
    all.SetAll(true);
    manager->LoadFastResume(Common::FastResume(torrent->InfoHash(), all));
    ASSERT_TRUE(manager->HashChecked());

    manager->Start(); // the writer finds no file
    EXPECT_EQ(manager->State(), TorrentState::Downloading);
    EXPECT_TRUE(OnLoop([&] { return manager->Bitfield()->AllFalse(); }));
}

TEST(TorrentManagerTest, AddPeerSkipsKnownAndInactiveAddresses) {
    EngineFixture fixture;
    auto manager = fixture.Manager();
    int found = 0;
    manager->PeerFound.Subscribe([&](const std::shared_ptr<Client::Peer>&) { ++found; });
    const int added = OnLoop([&] {
        manager->InactivePeers().Uris.push_back(Platform::Uri::Parse("tcp://127.0.0.9:7000"));
        const std::vector<std::shared_ptr<Client::Peer>> peers = {
            PeerAt("127.0.0.2:6881"), PeerAt("127.0.0.3:6881"),
            PeerAt("127.0.0.2:6882"), // the same host, no peer id: known
            PeerAt("127.0.0.9:7000"), // marked inactive
        };
        return manager->AddPeers(peers);
    });
    EXPECT_EQ(added, 2);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(OnLoop([&] { return manager->Peers().AvailablePeers.size(); }), 2u);
}

// The manager holds one subscription to the DHT's results while it is registered, and asks for
// peers anew at each start.
TEST(TorrentManagerTest, DhtIsAskedAtEveryStartAndLeftAtUnregistration) {
    EngineFixture fixture;
    fixture.TorrentSettings->DhtEnabled.store(true);
    auto dht = std::make_shared<RecordingDht>();
    fixture.Engine->RegisterDht(dht);
    auto manager = fixture.Registered();
    EventLog<Client::PeersAddedEventArgs> found(manager->PeersFound);

    manager->Start();
    EXPECT_EQ(dht->Lookups.load(), 1);
    EXPECT_EQ(dht->PeersFound().Count(), 1u);

    dht->PeersFound().Raise(Client::PeersFoundEventArgs{
        manager->InfoHash(), {EndPointAt("127.0.0.2", 6881), EndPointAt("127.0.0.3", 6881)}});
    // Results for all torrents come through the same event, so the manager must pick out its own
    // by info hash. This address belongs to another torrent and must not be counted.
    dht->PeersFound().Raise(Client::PeersFoundEventArgs{MakeTorrent("other", {{"x", 10}})->InfoHash(),
                                                        {EndPointAt("127.0.0.4", 6881)}});
    const auto events = found.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].NewPeers(), 2);
    // The manager had no peers before, so this figure already includes the two just added.
    EXPECT_EQ(events[0].ExistingPeers(), 2);
    EXPECT_EQ(manager->DhtPeerCount(), 2);

    manager->StopAndWait();
    manager->Start();
    EXPECT_EQ(dht->Lookups.load(), 2);
    // Still one subscription after a second start. With two, every batch of peers would be handled
    // twice.
    EXPECT_EQ(dht->PeersFound().Count(), 1u);

    manager->StopAndWait();
    fixture.Engine->Unregister(manager);
    EXPECT_EQ(dht->PeersFound().Count(), 0u);
}

// DHT is switched on in the settings and registered with the engine, so only the torrent's private
// flag can be what keeps the lookup from happening.
TEST(TorrentManagerTest, PrivateTorrentDoesNotAskTheDht) {
    EngineFixture fixture;
    fixture.TorrentSettings->DhtEnabled.store(true);
    auto dht = std::make_shared<RecordingDht>();
    fixture.Engine->RegisterDht(dht);
    auto manager = fixture.Registered(MakeTorrent("private", {{"a", 100}, {"b", 100}}, 32768, true));
    manager->Start();
    EXPECT_FALSE(manager->CanUseDht());
    EXPECT_EQ(dht->Lookups.load(), 0);
}

TEST(TorrentManagerTest, NamesAndEquality) {
    const auto settings = EngineFixture::MakeTorrentSettings();
    auto torrent = MakeTorrent();
    auto fromTorrent = TorrentManager::Create(torrent, "/s", settings);
    auto fromLink = TorrentManager::Create(
        Common::MagnetLink("magnet:?xt=urn:btih:" + torrent->InfoHash().ToHex() + "&dn=Linked"), "/s",
        settings, "/t");
    EXPECT_EQ(fromTorrent->ToString(), "two files");
    EXPECT_EQ(fromLink->ToString(), "<Metadata Mode>");
    EXPECT_EQ(fromLink->Name(), "Linked");
    // Equality goes by info hash, so a link and the full torrent it stands for are equal although
    // their names differ.
    EXPECT_TRUE(*fromTorrent == *fromLink);
    // Without metadata the number of pieces is unknown. The bitfield still has one bit, and the
    // manager must not pass for complete.
    EXPECT_EQ(fromLink->BitfieldLength(), 1);
    EXPECT_FALSE(fromLink->Complete());
}

// Every file of a complete torrent exists with its length: the empty ones no
// block reaches are made and a file longer on disk is cut, whether the torrent
// was found complete by its check or became complete while downloading.
TEST(TorrentManagerTest, ACompleteTorrentHasEveryFileAtItsLength) {
    namespace fs = std::filesystem;
    Testing::ScratchFolder folder;
    auto engine = Client::ClientEngine::Create(
        std::make_shared<Client::EngineSettings>(folder.Path().string(), 0),
        std::make_shared<QuietListener>(), std::make_shared<Client::DiskWriter>());
    // Empty files stand first, in the middle and last, as none of them gets a block whose write
    // would create it. The other two hold 70000 bytes, which makes three pieces of 32768 with a
    // short last one.
    const std::vector<Testing::FileSpec> layout = {
        {"first-empty", 0}, {"a", 40000}, {"middle-empty", 0}, {"b", 30000}, {"last-empty", 0}};
    const auto expectFilesAtTheirLengths = [](const TorrentManager& manager) {
        for (const auto& file : manager.Files()) {
            SCOPED_TRACE(file->Path());
            // Waits, because the files may be put right on the disk loop after the state has
            // changed. The error code form of file_size keeps a file that does not exist yet from
            // throwing and ending the wait.
            EXPECT_TRUE(WaitUntil([&] {
                std::error_code error;
                return fs::file_size(file->FullPath(), error) ==
                           static_cast<std::uintmax_t>(file->Length()) &&
                       !error;
            }));
        }
    };
    for (const bool checkedComplete : {true, false}) {
        SCOPED_TRACE(checkedComplete ? "found complete by the check" : "completed while downloading");
        // Each round has a folder of its own, so files from the first cannot make the second look
        // complete.
        const auto save = folder.Path() / (checkedComplete ? "checked" : "downloaded");
        auto manager = TorrentManager::Create(Testing::MakeTorrent(layout, 32768, save.string()),
                                              save.string(), EngineFixture::MakeTorrentSettings());
        engine->Register(manager);
        const auto& torrent = *manager->Torrent();
        if (checkedComplete) {
            Testing::WritePattern(torrent, 0, torrent.Size());
            // Adds 10 bytes to "b", making it 30010 long instead of 30000. The hashes cover only
            // the torrent's own bytes, so the check still passes and the tail has to be cut
            // separately. The stream closes at the end of the statement, before Start reads the
            // file.
            std::ofstream(manager->Files()[3]->FullPath(), std::ios::binary | std::ios::app) << "stale tail";
            manager->Start();
            ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Seeding; }));
        } else {
            manager->Start(); // nothing on disk
            ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Downloading; }));
            // The data arrives by other means; the tick that finds the torrent complete seeds.
            Testing::WritePattern(torrent, 0, torrent.Size());
            // Setting the bits and ticking happen in one loop task, so it is this tick that finds
            // the torrent complete, and the state can be checked right after without waiting.
            OnLoop([&] {
                manager->Bitfield()->SetAll(true);
                manager->Mode()->Tick(1);
            });
            EXPECT_EQ(manager->State(), TorrentState::Seeding);
        }
        expectFilesAtTheirLengths(*manager);
        manager->StopAndWait();
        engine->Unregister(manager);
    }
    engine->Dispose();
}

} // namespace
