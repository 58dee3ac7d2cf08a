// The controller over a real engine on loopback, against a python3-libtorrent
// seed: downloads, restarts with fast resume, the queue, removal with data,
// adding refused, and the first start.
#include "app/SerializableEngineSettings.hpp"
#include "app/SerializableTorrentSettings.hpp"
#include "app/SettingsStore.hpp"
#include "app/TorrentController.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/IDhtEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Uri.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace Kelvane::GUI {
namespace {

namespace fs = std::filesystem;
using Client::TorrentManager;
using Common::TorrentState;
using DataModel::SerializableTorrentSettings;
using Testing::LtFile;
using Testing::LtPeer;
using Testing::LtTorrent;
using Clock = std::chrono::steady_clock;

// Piece length given to each torrent made here. It is small, so test files of tens of kilobytes
// still span several pieces: 70000 bytes fill four pieces (65536) and leave 4464 bytes for a
// fifth.
constexpr int PieceSize = 16384;

// Polls done() on the calling thread with a 20 ms pause between tries. The condition runs many
// times, so it must be cheap and free of side effects. A timeout comes back as false and does not
// throw, so callers wrap the call in ASSERT_TRUE where later steps depend on it.
template <typename F> bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still checks once.
    return done();
}

// Folders are listed too, with a trailing slash, so comparing whole sets also catches an empty
// folder left behind. A lone deep/y.bin gives "deep/" and "deep/y.bin".
std::set<std::string> FilesUnder(const fs::path& root) {
    std::set<std::string> names;
    // The recursive iterator would throw on a missing root. The price is that an empty set does
    // not tell a missing folder from an empty one.
    if (!fs::exists(root))
        return names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    return names;
}

// The saved files, without the spares that hold their previous versions.
std::set<std::string> SavedFiles(const fs::path& folder) {
    auto names = FilesUnder(folder);
    // Only the suffix .spare is dropped. Any other leftover, such as a part file or a magnet link,
    // stays in the set and fails an exact comparison.
    std::erase_if(names, [](const std::string& name) { return name.ends_with(".spare"); });
    return names;
}

// Each test gets its own environment and download folder. A restart is played as StartController,
// work, usually SaveAllAsync, then Drop and StartController again, with the second controller
// reading the folders the first one left.
class TorrentControllerIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = environment_.Root() / "downloads";
        fs::create_directories(downloads_);
        fs::create_directories(environment_.DataDir());
        // The settings go to disk before any controller exists, because StartController gets them
        // through Load().
        auto settings = std::make_shared<DataModel::SerializableEngineSettings>();
        settings->SetSavePath(downloads_.string());
        // By the usual socket convention port 0 lets the system pick a free one, so a restarted or
        // parallel run does not fight over a fixed port.
        settings->SetListenPort(0);
        // Get() waits for the write, so a later Load() finds the file. A fatal failure in SetUp
        // makes gtest skip the test body.
        ASSERT_TRUE(settings->SaveAsync().Get());
    }

    void TearDown() override {
        // The test's own local pointers are gone once its body has returned, so these resets
        // release the fixture's references while the environment and the watchdog are still alive.
        for (auto& controller : controllers_)
            controller.reset();
    }

    // Tests that do not exercise the queue leave maxDownloads at 0 and run several torrents at
    // once. The queue tests pass 1. The limit is set on the freshly loaded settings at each start,
    // so a restart has to pass it again.
    std::shared_ptr<TorrentController> StartController(int maxDownloads = 0, bool dht = false) {
        auto settings = DataModel::SerializableEngineSettings::Load();
        settings->SetMaxSimultaneousDownloads(maxDownloads);
        TorrentControllerOptions options;
        options.Settings = settings;
        options.ListenAddress = Platform::IPAddress::Parse("127.0.0.1");
        options.SaveInterval = std::chrono::milliseconds(0);
        if (dht)
            options.Dht = DhtSeam::Standard();
        auto controller = TorrentController::Create(options);
        // Blocks until initialisation is done, so a test can read Torrents() right after this
        // returns and find the restored ones.
        controller->EnsureInitializedAsync().Get();
        // EXPECT, because an ASSERT macro returns without a value and would not compile in a
        // function that returns a pointer.
        EXPECT_TRUE(controller->IsInitialized());
        // The fixture now holds a second reference. Resetting only the test's pointer would leave
        // the controller running, which is why a restart must go through Drop.
        controllers_.push_back(controller);
        return controller;
    }

    // Ends a controller as a killed process would: nothing saved, engine gone.
    void Drop(std::shared_ptr<TorrentController>& controller) {
        // Both references have to go, the fixture's here and the caller's below. The parameter is
        // a reference so that the caller's own variable ends up null. Any further copy a test had
        // made would keep the controller alive.
        controllers_.erase(std::remove(controllers_.begin(), controllers_.end(), controller),
                           controllers_.end());
        controller.reset();
        // What the store remembers belongs to the process and not to the controller. Without
        // clearing it the next controller would start with knowledge that a new process could not
        // have.
        SettingsStore::ForgetKnownContent();
    }

    // An LtFile with an empty path makes a one-file torrent, whose DataRoot is then the file
    // itself and not a folder. Tests that need distinct torrents of equal sizes pass different
    // seed strings.
    LtTorrent Make(const std::string& name, const std::vector<LtFile>& files,
                   const std::string& seed = "halvorn") {
        // The counter gives each torrent its own folder, so two of the same name do not overwrite
        // each other. The folder lies outside downloads_, so the controller has no data for it
        // unless a test copies it there.
        const auto dir = environment_.Root() / ("made-" + std::to_string(made_++));
        fs::create_directories(dir);
        return LtPeer::Make(dir, name, PieceSize, files, seed);
    }

    // Adding takes two steps: the first call yields a manager, the second opens it. A test that
    // has to change the manager in between makes the two calls itself. A refused add comes out of
    // the first Get() as an exception.
    std::shared_ptr<TorrentManager> Add(TorrentController& controller, const fs::path& torrent) {
        auto manager = controller.AddTorrentFileAsync(torrent.string()).Get();
        controller.OpenLoadedTorrentAsync(manager).Get();
        return manager;
    }

    // A python3-libtorrent seed of a made torrent, ready, on its own address.
    static std::unique_ptr<LtPeer> Seed(const LtTorrent& made, const std::string& address) {
        LtPeer::Options options;
        options.Torrent = made.TorrentPath;
        // The parent folder, because libtorrent appends the torrent's name to its save path.
        // Passing DataRoot itself would make it look for album/album.
        options.Data = made.DataRoot.parent_path();
        options.ListenAddress = address;
        // The deadline is a point in time, 60 seconds from now, and not a duration. The caller
        // owns the peer and must keep it for as long as something downloads from it.
        return std::make_unique<LtPeer>(options, Clock::now() + std::chrono::seconds(60));
    }

    static void Dial(const std::shared_ptr<TorrentManager>& manager, int port, const std::string& host) {
        // The peer is added on the engine's loop, where the manager's state belongs. Capturing by
        // reference is sound because the call waits for the task, so the arguments outlive it.
        Client::ClientEngine::MainLoop().QueueWaitTask([&] {
            std::vector<std::shared_ptr<Client::Peer>> peers{std::make_shared<Client::Peer>(
                "", Platform::Uri::Parse("tcp://" + host + ":" + std::to_string(port)))};
            manager->AddPeers(peers);
        });
    }

    // Declared first and so destroyed last, after the controllers that work in its folders.
    Testing::AppEnvironment environment_;
    fs::path downloads_;
    std::vector<std::shared_ptr<TorrentController>> controllers_;
    int made_ = 0;
    // A backstop for calls without a limit of their own, such as Get(). At 240 seconds it is
    // longer than the 60 of a default WaitUntil, so a single stuck wait reports itself first. It
    // is still alive during TearDown.
    Testing::Watchdog watchdog_{std::chrono::seconds(240), "TorrentControllerIntegrationTest"};
};

TEST_F(TorrentControllerIntegrationTest, FirstStartCreatesItsFoldersAndLogsTheEnd) {
    // The capture must exist before the controller starts, or the lines logged during
    // initialisation would be missed.
    Testing::LogCapture log(Framework::Log::EventLevel::Informational);
    auto controller = StartController();
    EXPECT_TRUE(fs::is_directory(environment_.TorrentsDir()));
    EXPECT_TRUE(controller->Torrents().empty());
    EXPECT_GE(log.Find("End Init()"), 0);
    // Every caller shares the one initialisation.
    auto again = controller->EnsureInitializedAsync();
    // StartController has already waited for the initialisation, so the second call must hand back
    // a finished result without any further wait.
    EXPECT_TRUE(again.IsCompleted());
    controller->SaveAllAsync().Get();
    EXPECT_TRUE(fs::exists(environment_.DataDir() / "TorrentHistorySettings.config"));
    EXPECT_FALSE(fs::exists(environment_.DataDir() / "DhtNodes")) << "no DHT: its nodes file is not written";
}

TEST_F(TorrentControllerIntegrationTest, WithADhtItsNodesAreSavedAndGivenBack) {
    // The junk has to be in place before the start. The controller must come up in spite of it,
    // and the save below replaces it, unlike an unreadable history, which is left untouched.
    Testing::WriteText(environment_.DataDir() / "DhtNodes", "garbage that is not a node list");
    auto controller = StartController(0, true);
    ASSERT_TRUE(controller->Engine());
    controller->SaveAllAsync().Get();
    // A table without nodes: an empty bencoded list.
    EXPECT_EQ(Testing::ReadText(environment_.DataDir() / "DhtNodes"), "le");
}

TEST_F(TorrentControllerIntegrationTest, DownloadsFromASeedAndComesBackSeedingWithoutAHashCheck) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = Make("album", {{"a.bin", 70000}, {"sub/b.bin", 100000}});
    auto seeder = Seed(made, "127.0.0.2");
    auto& seed = *seeder;

    auto controller = StartController();
    // Atomic, because the handler may run on another thread than the one polling it. It is
    // subscribed before the torrent is added, so no completion can be missed.
    std::atomic<int> completed{0};
    controller->DownloadCompleted.Subscribe([&](const std::shared_ptr<TorrentManager>&) { ++completed; });
    auto manager = Add(*controller, made.TorrentPath);
    // The start passes through other states first. The seed is dialled only once the torrent is
    // really Downloading.
    ASSERT_TRUE(WaitUntil([&] { return manager->State() == TorrentState::Downloading; }));
    Dial(manager, seed.Port(), "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return completed.load() == 1; })) << seed.Diagnostics();
    // Checked without waiting: by the time the completion event is raised the torrent must already
    // be Seeding.
    EXPECT_EQ(manager->State(), TorrentState::Seeding);
    // The fast resume data must be on disk before the drop, since Drop saves nothing and the
    // second run is expected to skip the hash check.
    controller->SaveAllAsync().Get();
    for (const char* suffix : {".torrent", ".torrent.settings", ".torrent.fastresume"})
        EXPECT_TRUE(fs::exists(environment_.TorrentsDir() / (std::string("album") + suffix))) << suffix;
    Drop(controller);

    auto restarted = StartController();
    std::atomic<bool> hashed{false};
    ASSERT_EQ(restarted->Torrents().size(), 1u);
    const auto back = restarted->Torrents()[0];
    back->TorrentStateChanged.Subscribe([&](const Client::TorrentStateChangedEventArgs& args) {
        if (args.NewState() == TorrentState::Hashing)
            hashed = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return back->State() == TorrentState::Seeding; }));
    // Reaching Seeding alone would not prove fast resume, since a full hash check of complete data
    // ends there too.
    EXPECT_FALSE(hashed.load());
    EXPECT_EQ(FilesUnder(downloads_ / "album"), (std::set<std::string>{"a.bin", "sub/", "sub/b.bin"}));
}

TEST_F(TorrentControllerIntegrationTest, PausedAndStoppedTorrentsComeBackAsTheyWere) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto paused = Make("paused", {{"", 40000}});
    const auto stopped = Make("stopped", {{"", 40000}});
    // Their data is complete where the controller looks for it.
    fs::copy_file(paused.DataRoot, downloads_ / "paused");
    fs::copy_file(stopped.DataRoot, downloads_ / "stopped");

    auto controller = StartController();
    auto p = Add(*controller, paused.TorrentPath);
    auto s = Add(*controller, stopped.TorrentPath);
    // No seed runs here. The copied data lets both torrents reach Seeding by themselves, so Pause
    // and Stop act on finished torrents.
    ASSERT_TRUE(WaitUntil(
        [&] { return p->State() == TorrentState::Seeding && s->State() == TorrentState::Seeding; }));
    controller->Pause({p}).Get();
    controller->Stop({s}).Get();
    EXPECT_EQ(p->State(), TorrentState::Paused);
    EXPECT_EQ(s->State(), TorrentState::Stopped);
    controller->SaveAllAsync().Get();
    Drop(controller);

    auto restarted = StartController();
    ASSERT_EQ(restarted->Torrents().size(), 2u);
    // Looks torrents up by name, so the test does not depend on the order in which they were
    // loaded. An unknown name gives a null pointer.
    const auto byName = [&](const std::string& name) {
        for (const auto& m : restarted->Torrents())
            if (m->Name() == name)
                return m;
        return std::shared_ptr<TorrentManager>();
    };
    // The paused torrent gets back to its state some time after the start, so it is waited for.
    // The stopped one is checked afterwards, which gives it time to show a wrong start.
    ASSERT_TRUE(WaitUntil([&] { return byName("paused")->State() == TorrentState::Paused; }));
    EXPECT_EQ(byName("stopped")->State(), TorrentState::Stopped);
}

TEST_F(TorrentControllerIntegrationTest, WithOneSlotTheQueueNumbersFollowTheSlots) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    // None of the three has a peer or any data, so a started one stays Downloading and keeps its
    // slot.
    const auto first = Make("first", {{"", 60000}}, "one");
    const auto second = Make("second", {{"", 60000}}, "two");
    const auto third = Make("third", {{"", 60000}}, "three");
    auto controller = StartController(1);
    auto a = Add(*controller, first.TorrentPath);
    // The first must hold the only slot before the others are added, so that it is certain which
    // ones queue.
    ASSERT_TRUE(WaitUntil([&] { return a->State() == TorrentState::Downloading; }));
    auto b = Add(*controller, second.TorrentPath);
    auto c = Add(*controller, third.TorrentPath);
    EXPECT_EQ(b->State(), TorrentState::Stopped);
    // Queue numbers start at 1 and follow the order of adding. A torrent that is not queued has no
    // number at all, which the tests check as an empty value.
    EXPECT_EQ(b->QueueOrder(), 1);
    EXPECT_EQ(c->QueueOrder(), 2);

    // The user starts the second in line: it starts at once, the rest renumbers.
    controller->Start({c}).Get();
    EXPECT_FALSE(c->QueueOrder());
    EXPECT_EQ(b->QueueOrder(), 1);
    // Stopping frees slots: the next queued torrent starts (nothing is Downloading now but c).
    controller->Stop({a, c}).Get();
    ASSERT_TRUE(WaitUntil([&] { return b->State() == TorrentState::Downloading; }));
    EXPECT_FALSE(b->QueueOrder());

    // The queue survives a restart.
    controller->SaveAllAsync().Get();
    Drop(controller);
    auto restarted = StartController(1);
    ASSERT_EQ(restarted->Torrents().size(), 3u);
    // Matched by name, not by position. The one that ran at the save runs again, and the two
    // stopped by the user stay stopped even though they were added around it.
    for (const auto& m : restarted->Torrents()) {
        if (m->Name() == "second")
            EXPECT_TRUE(WaitUntil([&] { return m->State() == TorrentState::Downloading; }));
        else
            EXPECT_EQ(m->State(), TorrentState::Stopped) << m->Name();
    }
}

TEST_F(TorrentControllerIntegrationTest, RemoveWithDataDeletesExactlyTheTorrentsOwnFiles) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    // Two torrents of one name sharing a folder, a one-file torrent, and one whose name sanitises to nothing.
    const auto twinA = Make("twin", {{"a.bin", 20000}, {"deep/x.bin", 20000}}, "a");
    const auto twinB = Make("twin", {{"b.bin", 20000}, {"deep/y.bin", 20000}}, "b");
    const auto single = Make("single.bin", {{"", 30000}});
    const auto blank = Make("???", {{"p.bin", 10000}, {"q.bin", 10000}});
    fs::copy(twinA.DataRoot, downloads_ / "twin", fs::copy_options::recursive);
    // Merged into the folder copied above, which then holds a.bin, b.bin, deep/x.bin and
    // deep/y.bin.
    fs::copy(twinB.DataRoot, downloads_ / "twin",
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    fs::copy_file(single.DataRoot, downloads_ / "single.bin");
    // Belongs to no torrent, so it must outlive every removal below.
    Testing::WriteText(downloads_ / "user-notes.txt", "keep me");
    // Both twins' torrent files have the same file name. The second is added under another one, so
    // that the saved twin.torrent is the first's and its deletion can be checked.
    fs::copy_file(twinB.TorrentPath, environment_.Root() / "twin-b.torrent");

    auto controller = StartController();
    auto a = Add(*controller, twinA.TorrentPath);
    auto b = Add(*controller, environment_.Root() / "twin-b.torrent");
    auto s = Add(*controller, single.TorrentPath);
    auto n = Add(*controller, blank.TorrentPath);
    ASSERT_TRUE(WaitUntil([&] {
        return a->State() == TorrentState::Seeding && b->State() == TorrentState::Seeding &&
               s->State() == TorrentState::Seeding && n->State() == TorrentState::Downloading;
    }));
    const std::string blankFolder = fs::path(n->SavePath()).filename().string();
    // With no usable character left in the name, the folder is named after the info hash.
    EXPECT_EQ(blankFolder, n->InfoHash().ToHex());

    std::atomic<int> unregistered{0};
    controller->TorrentUnregistered.Subscribe([&](const Client::TorrentEventArgs&) { ++unregistered; });
    EXPECT_TRUE(controller->Remove({a}, TorrentController::DeleteMode::TorrentAndData).Get());
    // The folder deep/ loses x.bin but stays, because y.bin of the other torrent is still in it.
    EXPECT_EQ(FilesUnder(downloads_ / "twin"), (std::set<std::string>{"b.bin", "deep/", "deep/y.bin"}));
    EXPECT_FALSE(fs::exists(environment_.TorrentsDir() / "twin.torrent"));
    EXPECT_FALSE(fs::exists(environment_.TorrentsDir() / "twin.torrent.settings"));

    EXPECT_TRUE(controller->Remove({b, s, n}, TorrentController::DeleteMode::TorrentAndData).Get());
    EXPECT_EQ(FilesUnder(downloads_), (std::set<std::string>{"user-notes.txt"}));
    EXPECT_TRUE(fs::is_directory(downloads_));
    // One event from the first removal and three from the second.
    EXPECT_EQ(unregistered.load(), 4);
    EXPECT_TRUE(controller->Torrents().empty());
    // Uses FilesUnder and not SavedFiles, so spares of the removed torrents would fail the check
    // as well.
    EXPECT_EQ(FilesUnder(environment_.TorrentsDir()), std::set<std::string>{});

    // Without data: the data stays.
    const auto kept = Make("kept.bin", {{"", 20000}});
    fs::copy_file(kept.DataRoot, downloads_ / "kept.bin");
    auto k = Add(*controller, kept.TorrentPath);
    EXPECT_TRUE(controller->Remove({k}, TorrentController::DeleteMode::Torrent).Get());
    EXPECT_TRUE(fs::exists(downloads_ / "kept.bin"));
}

TEST_F(TorrentControllerIntegrationTest, RefusedAddsLeaveNoCopyBehind) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = Make("dup", {{"", 20000}});
    // The same torrent under a different file name and without the extension: a duplicate must be
    // recognised by what it contains.
    fs::copy_file(made.TorrentPath, environment_.Root() / "other-name");
    Testing::WriteText(environment_.Root() / "broken.torrent", "this is not bencoded");
    auto controller = StartController();
    Add(*controller, made.TorrentPath);

    // Turns an add into a comparable text: the exception's message, or "added" if nothing was
    // thrown. An exception of another type escapes and fails the test.
    const auto textOf = [&](const std::string& path) {
        try {
            controller->AddTorrentFileAsync(path).Get();
        } catch (const Common::TorrentException& e) {
            return std::string(e.what());
        }
        return std::string("added");
    };
    EXPECT_EQ(textOf(made.TorrentPath.string()), TorrentController::SameTorrentIsAdded);
    EXPECT_EQ(textOf((environment_.Root() / "other-name").string()), TorrentController::SameTorrentIsAdded);
    EXPECT_EQ(textOf((environment_.Root() / "broken.torrent").string()), TorrentController::BrokenTorrent);
    // A file that does not exist is reported with the same text as one that cannot be parsed.
    EXPECT_EQ(textOf((environment_.Root() / "missing.torrent").string()), TorrentController::BrokenTorrent);
    // An exact set, so a copy of other-name or broken.torrent would show. The settings file is
    // there without any SaveAllAsync, so the add itself writes it.
    EXPECT_EQ(FilesUnder(environment_.TorrentsDir()),
              (std::set<std::string>{"dup.torrent", "dup.torrent.settings"}));
}

TEST_F(TorrentControllerIntegrationTest, APendingMagnetLinkIsSavedAndRestored) {
    // Forty hex digits, the length of a 20-byte info hash. No peer is needed, so this test also
    // runs without python3-libtorrent.
    const std::string hex = "0123456789abcdef0123456789abcdef01234567";
    auto controller = StartController();
    auto manager =
        controller->AddMagnetLinkAsync(Common::MagnetLink("magnet:?xt=urn:btih:" + hex + "&dn=My%20Show"))
            .Get();
    // The name comes from the link's dn parameter, with %20 decoded to a space.
    EXPECT_EQ(manager->Name(), "My Show");
    // The saved files are named after ToHex(), whose letter case can differ from the link's, so
    // paths are built from this and not from hex.
    const std::string upper = manager->InfoHash().ToHex();
    // Both files exist as soon as the add returns. That is why the link survives the Drop below,
    // which has no save before it.
    EXPECT_TRUE(fs::exists(environment_.TorrentsDir() / (upper + ".torrent.magnet")));
    EXPECT_TRUE(fs::exists(environment_.TorrentsDir() / (upper + ".torrent.settings")));
    // The second link has the same hash but no name: the hash alone makes it a duplicate.
    EXPECT_THROW(controller->AddMagnetLinkAsync(Common::MagnetLink("magnet:?xt=urn:btih:" + hex)).Get(),
                 Common::TorrentException);
    Drop(controller);

    auto restarted = StartController();
    ASSERT_EQ(restarted->Torrents().size(), 1u);
    EXPECT_EQ(restarted->Torrents()[0]->InfoHash().ToHex(), upper);
    EXPECT_EQ(restarted->Torrents()[0]->Name(), "My Show");
    EXPECT_TRUE(
        restarted->Remove(restarted->Torrents(), TorrentController::DeleteMode::TorrentAndData).Get());
    EXPECT_EQ(FilesUnder(environment_.TorrentsDir()), std::set<std::string>{});
}

// The same bytes under both roots, file for file.
void ExpectSameTree(const fs::path& expected, const fs::path& actual) {
    // The name sets are compared first, so walking one side is enough below and each counterpart
    // exists. Both roots must be folders: the data of a one-file torrent is compared directly
    // instead. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(FilesUnder(actual), FilesUnder(expected));
    for (const auto& entry : fs::recursive_directory_iterator(expected)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(Testing::ReadText(actual / fs::relative(entry.path(), expected)),
                      Testing::ReadText(entry.path()))
                << entry.path();
        }
    }
}

TEST_F(TorrentControllerIntegrationTest, AMagnetLinkFetchesItsMetadataDownloadsAndComesBackAsATorrent) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = Make("show", {{"e01.bin", 90000}, {"extras/e02.bin", 50000}}, "magnet");
    auto seeder = Seed(made, "127.0.0.3");
    auto& seed = *seeder;

    auto controller = StartController();
    std::atomic<int> completed{0};
    controller->DownloadCompleted.Subscribe([&](const std::shared_ptr<TorrentManager>&) { ++completed; });
    auto manager =
        controller->AddMagnetLinkAsync(Common::MagnetLink("magnet:?xt=urn:btih:" + made.InfoHashHex)).Get();
    const std::string hex = manager->InfoHash().ToHex();
    EXPECT_EQ(manager->State(), TorrentState::Metadata);
    EXPECT_TRUE(fs::exists(environment_.TorrentsDir() / (hex + ".torrent.magnet")));
    Dial(manager, seed.Port(), "127.0.0.3");
    ASSERT_TRUE(WaitUntil([&] { return completed.load() == 1; })) << seed.Diagnostics();
    EXPECT_EQ(manager->Name(), "show");
    ExpectSameTree(made.DataRoot, downloads_ / "show");

    // The fetched .torrent replaced the pending link; the settings carry the files now.
    controller->SaveAllAsync().Get();
    // Polled, because the link may disappear a little after the save has returned.
    ASSERT_TRUE(
        WaitUntil([&] { return !fs::exists(environment_.TorrentsDir() / (hex + ".torrent.magnet")); }));
    // The files keep the hash as their base name even though the torrent's real name is known by
    // now.
    EXPECT_EQ(
        SavedFiles(environment_.TorrentsDir()),
        (std::set<std::string>{hex + ".torrent", hex + ".torrent.fastresume", hex + ".torrent.settings"}));
    const auto settings = SerializableTorrentSettings::FromXml(
        Testing::ReadText(environment_.TorrentsDir() / (hex + ".torrent.settings")));
    ASSERT_TRUE(settings && settings->TorrentFilesSettings);
    EXPECT_EQ(settings->TorrentFilesSettings->size(), 2u);
    // The saved folder is the torrent's own one, downloads/show, and no longer the folder the link
    // was added into.
    EXPECT_EQ(settings->DownloadFolder, (downloads_ / "show").string());
    Drop(controller);

    // Back as a torrent like any other: its metadata, Seeding, no hash check.
    auto restarted = StartController();
    ASSERT_EQ(restarted->Torrents().size(), 1u);
    const auto back = restarted->Torrents()[0];
    // A metainfo right after the start shows that the .torrent was loaded and not a link still
    // waiting for its metadata.
    ASSERT_TRUE(back->Torrent());
    std::atomic<bool> hashed{false};
    back->TorrentStateChanged.Subscribe([&](const Client::TorrentStateChangedEventArgs& args) {
        if (args.NewState() == TorrentState::Hashing)
            hashed = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return back->State() == TorrentState::Seeding; }));
    EXPECT_FALSE(hashed.load());
    EXPECT_EQ(back->SavePath(), (downloads_ / "show").string());
}

TEST_F(TorrentControllerIntegrationTest, AMagnetLinkWhoseMetadataArrivesWhileTheSlotsAreFullWaitsInTheQueue) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    // No peer has "busy": it stays Downloading and holds the one slot.
    const auto busy = Make("busy", {{"", 60000}}, "busy");
    const auto made = Make("queued.bin", {{"", 80000}}, "queued");
    auto seeder = Seed(made, "127.0.0.4");
    auto& seed = *seeder;

    auto controller = StartController(1);
    auto holder = Add(*controller, busy.TorrentPath);
    ASSERT_TRUE(WaitUntil([&] { return holder->State() == TorrentState::Downloading; }));
    // The metadata fetch itself takes no slot.
    auto manager =
        controller->AddMagnetLinkAsync(Common::MagnetLink("magnet:?xt=urn:btih:" + made.InfoHashHex)).Get();
    EXPECT_EQ(manager->State(), TorrentState::Metadata);
    Dial(manager, seed.Port(), "127.0.0.4");
    // (It passes through Stopped on its way from Metadata to the hash check: the queue number tells.)
    // The metainfo is the engine loop's: asked there, not read under its feet.
    const auto fetched = [&] {
        // Runs the check on the loop and returns its result here. The captures by reference rely
        // on the call waiting for the job.
        return Client::ClientEngine::MainLoop().QueueWaitJob([&] { return manager->Torrent() != nullptr; });
    };
    // All three must hold at once. Stopped alone is also a passing state, and the metainfo alone
    // does not say that the torrent was queued. It is the only one waiting, hence number 1.
    ASSERT_TRUE(WaitUntil([&] {
        return fetched() && manager->QueueOrder() == 1 && manager->State() == TorrentState::Stopped;
    })) << seed.Diagnostics();
    EXPECT_EQ(holder->State(), TorrentState::Downloading);

    // The queue survives a restart as a torrent's.
    controller->SaveAllAsync().Get();
    Drop(controller);
    auto restarted = StartController(1);
    ASSERT_EQ(restarted->Torrents().size(), 2u);
    std::shared_ptr<TorrentManager> back, busyBack;
    // The conditional picks which variable is assigned, so the order of the list does not matter.
    // The check below catches a case where one of the two was never filled.
    for (const auto& m : restarted->Torrents())
        (m->Name() == "busy" ? busyBack : back) = m;
    ASSERT_TRUE(back && busyBack && back->Torrent());
    ASSERT_TRUE(WaitUntil([&] { return busyBack->State() == TorrentState::Downloading; }));
    EXPECT_EQ(back->State(), TorrentState::Stopped);
    EXPECT_EQ(back->QueueOrder(), 1);

    // A slot frees: it starts, finds the seed and completes.
    restarted->Stop({busyBack}).Get();
    ASSERT_TRUE(WaitUntil([&] { return back->State() == TorrentState::Downloading; }));
    EXPECT_FALSE(back->QueueOrder());
    // The first Dial went to a manager of the dropped controller, so the restored one is given the
    // seed's address again.
    Dial(back, seed.Port(), "127.0.0.4");
    ASSERT_TRUE(WaitUntil([&] { return back->State() == TorrentState::Seeding; })) << seed.Diagnostics();
    EXPECT_EQ(Testing::ReadText(downloads_ / "queued.bin"), Testing::ReadText(made.DataRoot));
}

TEST_F(TorrentControllerIntegrationTest, KilledAfterTheMetadataWasWrittenTheTorrentWinsOverTheLink) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    // What a kill leaves between the engine writing the .torrent and the
    // controller saving again: the .torrent, the link and the pending settings.
    const auto made = Make("season", {{"a.bin", 20000}, {"b.bin", 30000}}, "killed");
    auto controller = StartController();
    auto pending =
        controller->AddMagnetLinkAsync(Common::MagnetLink("magnet:?xt=urn:btih:" + made.InfoHashHex)).Get();
    const std::string hex = pending->InfoHash().ToHex();
    // Dropped without a save, so the link and its pending settings stay on disk as the add wrote
    // them.
    Drop(controller);
    // Stored under the hash, the name a fetched .torrent gets, so that it sits beside its own
    // link.
    fs::copy_file(made.TorrentPath, environment_.TorrentsDir() / (hex + ".torrent"));
    // Stands for a write cut short: the text ends inside its first key, which announces four bytes
    // and has three.
    Testing::WriteText(environment_.TorrentsDir() / (".0" + hex + ".torrent.part-42"), "d4:inf");

    auto restarted = StartController();
    ASSERT_EQ(restarted->Torrents().size(), 1u);
    const auto back = restarted->Torrents()[0];
    ASSERT_TRUE(back->Torrent());
    // Its own folder inside the one the link was added into, as if the metadata had just arrived.
    EXPECT_EQ(back->SavePath(), (downloads_ / "season").string());
    // No data was copied into the download folder, so a torrent that starts correctly ends up
    // Downloading.
    EXPECT_TRUE(WaitUntil([&] { return back->State() == TorrentState::Downloading; }));
    // The link and the part file must both be gone after the start, leaving just the .torrent and
    // its settings.
    EXPECT_EQ(SavedFiles(environment_.TorrentsDir()),
              (std::set<std::string>{hex + ".torrent", hex + ".torrent.settings"}));
}

TEST_F(TorrentControllerIntegrationTest, ANameGivenBeforeTheAddIsShownSavedAndKeptAcrossARestart) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = Make("season", {{"a.bin", 20000}, {"b.bin", 30000}});
    auto controller = StartController();
    // Add() is not used here, because the changes below must fall between loading the torrent and
    // opening it.
    auto manager = controller->AddTorrentFileAsync(made.TorrentPath.string()).Get();
    // What the file selection page does before the add: the name, and the folder named after it.
    const fs::path folder = downloads_ / "Renamed";
    manager->SetName("Renamed");
    manager->SetSavePath(folder.string());
    // Each file has its own full path, so the new folder is set on every one of them as well as on
    // the manager. After the restart they are checked one by one too.
    for (const auto& file : manager->Files())
        file->SetFullPath((folder / file->Path()).string());
    controller->OpenLoadedTorrentAsync(manager).Get();
    EXPECT_EQ(manager->Name(), "Renamed");
    EXPECT_EQ(manager->Torrent()->Name(), "season") << "the metainfo keeps its own name";
    ASSERT_EQ(controller->Snapshot().size(), 1u);
    EXPECT_EQ(controller->Snapshot()[0].Name, "Renamed");
    controller->SaveAllAsync().Get();
    const auto saved = SerializableTorrentSettings::FromXml(
        Testing::ReadText(environment_.TorrentsDir() / "season.torrent.settings"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->TorrentName.value_or(""), "Renamed");
    // The history has to carry the chosen name as well, not just the torrent's own settings file.
    EXPECT_NE(Testing::ReadText(environment_.DataDir() / "TorrentHistorySettings.config")
                  .find("<TorrentName>Renamed</TorrentName>"),
              std::string::npos);
    Drop(controller);

    auto restarted = StartController();
    ASSERT_EQ(restarted->Torrents().size(), 1u);
    const auto back = restarted->Torrents()[0];
    EXPECT_EQ(back->Name(), "Renamed");
    EXPECT_EQ(back->SavePath(), folder.string());
    for (const auto& file : back->Files())
        EXPECT_EQ(file->FullPath(), (folder / file->Path()).string());
    EXPECT_EQ(restarted->Snapshot()[0].Name, "Renamed");
}

TEST_F(TorrentControllerIntegrationTest, BrokenSavedFilesAreSkippedAndTheRestLoads) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto made = Make("good", {{"", 20000}});
    fs::create_directories(environment_.TorrentsDir());
    fs::copy_file(made.TorrentPath, environment_.TorrentsDir() / "good.torrent");
    // The same torrent under a second name. Together with bad.torrent that makes three files, of
    // which exactly one torrent may load.
    fs::copy_file(made.TorrentPath, environment_.TorrentsDir() / "zz-copy.torrent");
    Testing::WriteText(environment_.TorrentsDir() / "bad.torrent", "garbage");
    // Cut off after a State of Stopped. That fragment must not be obeyed: the wait below expects
    // the torrent to leave Stopped.
    Testing::WriteText(environment_.TorrentsDir() / "good.torrent.settings",
                       "<SerializableTorrentSettings><State>Stopped");
    // A well-formed dictionary that holds a version and nothing else, so there is no resume data
    // to use.
    Testing::WriteText(environment_.TorrentsDir() / "good.torrent.fastresume", "d7:versioni2ee");
    // This is well-formed XML, but its two items share one hash, and the last check expects such a
    // history to count as unreadable.
    Testing::WriteText(environment_.DataDir() / "TorrentHistorySettings.config",
                       "<TorrentHistory><TorrentHistoryItems>"
                       "<TorrentHistoryItem><TorrentInfoHash>x</TorrentInfoHash></TorrentHistoryItem>"
                       "<TorrentHistoryItem><TorrentInfoHash>x</TorrentInfoHash></TorrentHistoryItem></"
                       "TorrentHistoryItems></TorrentHistory>");
    // Read back from disk as the reference, so the final comparison covers the exact bytes.
    const std::string history = Testing::ReadText(environment_.DataDir() / "TorrentHistorySettings.config");

    Testing::LogCapture log(Framework::Log::EventLevel::Error);
    auto controller = StartController();
    ASSERT_EQ(controller->Torrents().size(), 1u);
    EXPECT_GE(log.Find("Error loading torrent"), 0);
    // Unreadable settings: started; unreadable fast resume: hash-checked.
    EXPECT_TRUE(WaitUntil([&] { return controller->Torrents()[0]->State() != TorrentState::Stopped; }));
    // A save after a failed load is the moment when an empty history could replace the old one.
    controller->SaveAllAsync().Get();
    EXPECT_EQ(Testing::ReadText(environment_.DataDir() / "TorrentHistorySettings.config"), history)
        << "a history that could not be read is never overwritten";
}

} // namespace
} // namespace Kelvane::GUI
