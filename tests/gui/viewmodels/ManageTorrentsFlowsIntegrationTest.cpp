// The torrent list's flows over a running shell (an initialised controller
// with its engine on loopback, no peers): the queue swaps of the up and down
// commands, and Open, which stops a complete torrent first and then opens
// its one file or lets the user pick one of its files.
#include "app/SerializableEngineSettings.hpp"
#include "app/TorrentController.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "gui/commands/BaseCommand.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/common/Resources.hpp"
#include "gui/viewmodels/CustomFilePickerViewModel.hpp"
#include "gui/viewmodels/ManageTorrentsViewModel.hpp"
#include "gui/viewmodels/TorrentItem.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/gui/support/FakePageHost.hpp"
#include "tests/gui/support/TestTorrents.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Kelvane::Common::TorrentState;
using Kelvane::GUI::Common::Dispatcher;
using Kelvane::GUI::Common::Resources;
using Kelvane::GUI::Data::TorrentItem;
using Kelvane::GUI::DataModel::ManageTorrentsViewModel;
using Kelvane::Testing::TestFile;
using Clock = std::chrono::steady_clock;

// A test calls Start first, because controller_ and viewModel_ are null until then. Add hands back
// a torrent's manager, Until waits for states that the engine reaches in its own time, and
// Refreshed must run before a row's text or commands are checked against the current engine state.
class ManageTorrentsFlowsIntegrationTest : public ::testing::Test {
protected:
    // With 1 a single torrent downloads and the later ones wait in the queue. With 0 a download
    // still starts beside two seeding torrents, so 0 does not mean that there are no slots.
    void Start(int maxDownloads) {
        downloads_ = environment_.Root() / "downloads";
        fs::create_directories(downloads_);
        auto settings = std::make_shared<Kelvane::GUI::DataModel::SerializableEngineSettings>();
        settings->SetSavePath(downloads_.string());
        settings->SetListenPort(0);
        settings->SetMaxSimultaneousDownloads(maxDownloads);
        Kelvane::GUI::TorrentControllerOptions options;
        options.Settings = settings;
        options.ListenAddress = Kelvane::Platform::IPAddress::Parse("127.0.0.1");
        options.SaveInterval = std::chrono::milliseconds(0);
        controller_ = Kelvane::GUI::TorrentController::Create(options);
        // Blocks until the initialisation has finished, so the view model is built over a
        // controller that is ready.
        controller_->EnsureInitializedAsync().Get();
        viewModel_ = std::make_unique<ManageTorrentsViewModel>(controller_, &host_);
    }
    void TearDown() override {
        // The view model goes first because it was built on the controller; the fixture's own
        // reference to the controller is dropped after it.
        viewModel_.reset();
        controller_.reset();
    }

    // Runs the GUI thread's posted work until done() or the deadline.
    template <typename F> bool Until(F done) {
        // Work arrives by two routes, the Dispatcher and the fake host, and both are emptied
        // before done() is asked; waiting without this would leave posted updates undelivered. The
        // last call after the loop catches a condition that came true during the final sleep.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            Dispatcher::Drain();
            host_.RunPosted();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    // Adds a torrent of these files, their data on disk when `complete`.
    std::shared_ptr<Kelvane::Client::TorrentManager> Add(const std::string& name,
                                                         const std::vector<TestFile>& files, bool complete) {
        // The torrent file and any data are written before the controller hears of the torrent, so
        // a complete one finds its content in place and can go on to seed without peers.
        const auto path = environment_.Root() / (name + ".torrent");
        const auto bytes = Kelvane::Testing::TorrentBytes(name, files);
        Kelvane::Testing::WriteText(path, std::string(bytes.begin(), bytes.end()));
        if (complete) {
            // A single file lies directly in the downloads folder, as downloads/film.mkv, while
            // several lie under the torrent's name, as downloads/album/cd2/b.txt. The Open test
            // expects these same paths.
            const auto root = files.size() == 1 ? downloads_ : downloads_ / name;
            for (const auto& file : files) {
                // Creates subfolders such as cd2 as well, since writing the file needs its folder
                // to exist.
                fs::create_directories((root / file.Path).parent_path());
                Kelvane::Testing::WriteText(root / file.Path, file.Content);
            }
        }
        // Loading and opening are two steps, and both are waited for. The torrent's state can
        // still change after the return, which is why the tests go on to wait with Until.
        auto manager = controller_->AddTorrentFileAsync(path.string()).Get();
        controller_->OpenLoadedTorrentAsync(manager).Get();
        return manager;
    }
    // Matches by the manager object, not by name, and gives null when no row has it. Rows can
    // appear later than Add returns, so the tests wait for the row count before calling this.
    TorrentItem* RowOf(const std::shared_ptr<Kelvane::Client::TorrentManager>& manager) {
        for (auto* row : viewModel_->Torrents()->ToList())
            if (row->TorrentManager() == manager)
                return row;
        return nullptr;
    }
    // Every row shows its torrent as it is now.
    void Refreshed() {
        viewModel_->RefreshAll();
        // The snapshots are taken in a task queued before this one.
        Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([] {});
        // Runs what came back for the GUI thread; without it the rows could still show their
        // former state.
        Dispatcher::Drain();
    }
    bool Can(const char* command, TorrentItem* row) {
        return viewModel_->GetCommand(command)->CanExecute(QVariant::fromValue<QObject*>(row));
    }

    // Members are destroyed in reverse order, so the environment with its folder outlives the
    // controller that uses it, and host_ outlives the view model that holds its address.
    Kelvane::Testing::AppEnvironment environment_;
    Kelvane::Testing::Watchdog watchdog_{std::chrono::seconds(180), "ManageTorrentsFlowsIntegrationTest"};
    fs::path downloads_;
    Kelvane::Testing::FakePageHost host_;
    std::shared_ptr<Kelvane::GUI::TorrentController> controller_;
    std::unique_ptr<ManageTorrentsViewModel> viewModel_;
};

TEST_F(ManageTorrentsFlowsIntegrationTest, UpAndDownSwapQueuePlacesOfTheWaitingTorrentsOnly) {
    Start(1);
    // Nobody has their data: the first downloads for ever, the others wait.
    auto first = Add("first", {{"first.bin", std::string(20000, 'a')}}, false);
    // The first torrent must hold the only slot before the others are added; otherwise it would be
    // open which of them downloads and which get places 1 and 2.
    ASSERT_TRUE(Until([&] { return first->State() == TorrentState::Downloading; }));
    auto second = Add("second", {{"second.bin", std::string(20000, 'b')}}, false);
    auto third = Add("third", {{"third.bin", std::string(20000, 'c')}}, false);
    ASSERT_EQ(second->QueueOrder(), 1);
    ASSERT_EQ(third->QueueOrder(), 2);
    ASSERT_TRUE(Until([&] { return viewModel_->Torrents()->Count() == 3; }));
    Refreshed();

    struct Expected {
        TorrentItem* Row;
        bool Up;
        bool Down;
    };
    const auto check = [&](std::initializer_list<Expected> rows) {
        for (const auto& e : rows) {
            EXPECT_EQ(Can("QueuePriorityUpCommand", e.Row), e.Up) << e.Row->FileName().toStdString();
            EXPECT_EQ(Can("QueuePriorityDownCommand", e.Row), e.Down) << e.Row->FileName().toStdString();
        }
    };
    // The downloading torrent has no queue place and can move neither way. Of the two waiting,
    // place 1 can only go down and place 2, the last, only up.
    check({{RowOf(first), false, false}, {RowOf(second), false, true}, {RowOf(third), true, false}});

    // Moving down swaps neighbours: second goes from 1 to 2 and third from 2 to 1, so the commands
    // open to them swap as well.
    viewModel_->GetCommand("QueuePriorityDownCommand")->Execute(QVariant::fromValue<QObject*>(RowOf(second)));
    EXPECT_EQ(second->QueueOrder(), 2);
    EXPECT_EQ(third->QueueOrder(), 1);
    Refreshed();
    check({{RowOf(second), true, false}, {RowOf(third), false, true}});
    // A waiting torrent is in the Stopped state; its queue place, now 1, is passed along to form
    // the text the row shows.
    EXPECT_EQ(RowOf(third)->State(), TorrentItem::StateText(TorrentState::Stopped, 1));

    viewModel_->GetCommand("QueuePriorityUpCommand")->Execute(QVariant::fromValue<QObject*>(RowOf(second)));
    EXPECT_EQ(second->QueueOrder(), 1);
    EXPECT_EQ(third->QueueOrder(), 2);
    // Up from the first place or down for a torrent that does not wait changes nothing.
    viewModel_->GetCommand("QueuePriorityUpCommand")->Execute(QVariant::fromValue<QObject*>(RowOf(second)));
    // Execute is called although CanExecute was false for this row, so the command itself has to
    // leave the queue alone.
    viewModel_->GetCommand("QueuePriorityDownCommand")->Execute(QVariant::fromValue<QObject*>(RowOf(first)));
    EXPECT_EQ(second->QueueOrder(), 1);
    EXPECT_EQ(third->QueueOrder(), 2);
    // QueueOrder is empty for a torrent outside the queue, which reads as false here.
    EXPECT_FALSE(first->QueueOrder());

    // The queue moves on in its new order when the slot frees.
    controller_->Stop({first}).Get();
    // Second is back at place 1, so it takes the freed slot, and third moves up from 2 to 1.
    ASSERT_TRUE(Until([&] { return second->State() == TorrentState::Downloading; }));
    EXPECT_EQ(third->QueueOrder(), 1);
}

TEST_F(ManageTorrentsFlowsIntegrationTest, OpenStopsACompleteTorrentAndOpensItsFileOrLetsTheUserPickOne) {
    Start(0);
    auto film = Add("film.mkv", {{"film.mkv", std::string(40000, 'f')}}, true);
    auto album =
        Add("album", {{"a.txt", std::string(30000, 'a')}, {"cd2/b.txt", std::string(5000, 'b')}}, true);
    auto partial = Add("partial.bin", {{"partial.bin", std::string(20000, 'p')}}, false);
    ASSERT_TRUE(Until([&] {
        // Seeding shows that the data on disk was found complete; partial has none and stays
        // downloading. Open is judged by that difference, so the states must be settled before the
        // rows are refreshed.
        return film->State() == TorrentState::Seeding && album->State() == TorrentState::Seeding &&
               partial->State() == TorrentState::Downloading && viewModel_->Torrents()->Count() == 3;
    }));
    Refreshed();
    EXPECT_TRUE(Can("OpenCommand", RowOf(film)));
    EXPECT_TRUE(Can("OpenCommand", RowOf(album)));
    EXPECT_FALSE(Can("OpenCommand", RowOf(partial))) << "nothing to open before it is complete";

    // One file: the torrent stops (its data flushed), then the file opens.
    viewModel_->GetCommand("OpenCommand")->Execute(QVariant::fromValue<QObject*>(RowOf(film)));
    // Execute returns before the file is opened, because the torrent has to stop first. Finding it
    // Stopped once the launch is recorded confirms that order.
    ASSERT_TRUE(Until([&] { return !host_.launchedFiles.empty(); }));
    EXPECT_EQ(film->State(), TorrentState::Stopped);
    EXPECT_EQ(host_.launchedFiles,
              (std::vector<QString>{QString::fromStdString((downloads_ / "film.mkv").string())}));

    // Several files: the picker opens at the torrent's folder; the picked file
    // opens, and a file the desktop cannot open is explained.
    host_.launchResult = false;
    viewModel_->GetCommand("OpenCommand")->Execute(QVariant::fromValue<QObject*>(RowOf(album)));
    auto* picker = viewModel_->CustomFilePickerViewModel();
    // Here too the stop comes first, so the picker opens some time after Execute has returned.
    ASSERT_TRUE(Until([&] { return picker->IsOpened(); }));
    EXPECT_EQ(album->State(), TorrentState::Stopped);
    EXPECT_EQ(picker->Path(), QString::fromStdString((downloads_ / "album").string()));
    Kelvane::GUI::ViewModels::GroupedItem* file = nullptr;
    // The picker lists one folder at a time: a.txt is at the top beside cd2, while b.txt would
    // show only after entering cd2.
    for (auto* item : picker->Items()->ToList())
        if (item->Name() == "a.txt")
            file = item;
    ASSERT_NE(file, nullptr);
    picker->SetSelectedFileObject(file);
    picker->ConfirmSelection();
    // With launchResult false the fake still records the path but reports failure, and that
    // failure is what brings up the message.
    ASSERT_TRUE(Until([&] { return !host_.messages.empty(); }));
    EXPECT_EQ(host_.launchedFiles.back(), QString::fromStdString((downloads_ / "album" / "a.txt").string()));
    EXPECT_TRUE(host_.messages[0].Text.startsWith(Resources::GetString("cantOpenFile_ErrorMessageLine1")));
}

} // namespace
