// Rows refreshed from snapshots (what the engine loop hands over): the texts
// of every state and the special values.
#include "app/TorrentController.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/common/MagnetLink.hpp"
#include "gui/commands/BaseCommand.hpp"
#include "gui/common/Formatting.hpp"
#include "gui/common/Resources.hpp"
#include "gui/viewmodels/ManageTorrentsViewModel.hpp"
#include "gui/viewmodels/TorrentItem.hpp"
#include "tests/gui/support/FakePageHost.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using Kelvane::Common::Priority;
using Kelvane::Common::TorrentState;
using Kelvane::GUI::Common::Resources;
using Kelvane::GUI::Data::TorrentItem;
using Kelvane::GUI::Data::TorrentItemSnapshot;

namespace {

// The single file carries the same size and piece counts as the torrent, so a percent worked out
// from the files agrees with one from the totals: 50 of 100 pieces is 50 either way. Fields not
// set here keep the snapshot's defaults; tests that need peers, totals or a queue place set them
// afterwards.
TorrentItemSnapshot Downloading(int trueCount, int length, std::int64_t size, int rate) {
    TorrentItemSnapshot s;
    s.Name = "film";
    s.HasTorrent = true;
    s.HasFiles = true;
    s.State = TorrentState::Downloading;
    s.TrueCount = trueCount;
    s.BitLength = length;
    s.Size = size;
    s.DownloadRate = rate;
    s.Files.push_back({Priority::Normal, size, true, trueCount, length});
    return s;
}

} // namespace

TEST(TorrentItemTest, AMagnetLinkWithoutMetadataKeepsItsSizes) {
    TorrentItem row;
    // HasTorrent and HasFiles stay at their defaults, which is what the engine loop can say before
    // the metadata arrives.
    TorrentItemSnapshot s;
    s.State = TorrentState::Metadata;
    s.BitLength = 1;
    row.Refresh(s);
    EXPECT_EQ(row.FileName(), "Not available");
    EXPECT_EQ(row.State(), Resources::GetString("ManageTorrentsMetadataState"));
    EXPECT_EQ(row.DownloadedSize(), 0);
    // Null, unlike the "-" of a torrent that has its metadata but has received nothing.
    EXPECT_TRUE(row.Ratio().isNull());
    EXPECT_EQ(row.Percent(), 0);
    EXPECT_EQ(row.RemainingTime(), "?");
    // A name can be known before the metadata, and it then replaces the "Not available" text.
    s.Name = "named";
    row.Refresh(s);
    EXPECT_EQ(row.FileName(), "named");
}

TEST(TorrentItemTest, StatesPeersSpeedsAndTimeLeft) {
    TorrentItem row;
    // Half of 1,000,000 bytes is there, so 500,000 are left; the times below are that rest divided
    // by the rate. At rate 0 there is nothing to divide by and the time is "?".
    auto s = Downloading(50, 100, 1000000, 0);
    s.DataReceived = 0;
    row.Refresh(s);
    EXPECT_EQ(row.RemainingTime(), "?"); // no speed
    EXPECT_EQ(row.Ratio(), "-");
    EXPECT_EQ(row.Percent(), 50);
    EXPECT_EQ(row.DownloadedSize(), 500000);
    EXPECT_EQ(row.DownloadSpeed(), "0.00 kB/s");
    EXPECT_EQ(row.DownloadSpeedSnappedView(), "0.00 kB/s");

    // 500,000 bytes at 5,000 B/s take 100 s, which is shown as 2 minutes. The ratio is sent over
    // received, 100 / 200, with four decimals. Peers shows the leechers with the available ones in
    // brackets.
    s.DownloadRate = 5000;
    s.DataReceived = 200;
    s.DataSent = 100;
    s.HasPeers = true;
    s.Seeds = 2;
    s.Leechers = 3;
    s.Available = 7;
    row.Refresh(s);
    EXPECT_EQ(row.RemainingTime(), "2 " + Resources::GetString("Dates_Minutes_2_4")); // 100 s
    EXPECT_EQ(row.Ratio(), "0.5000");
    EXPECT_EQ(row.Seedlers(), "2");
    EXPECT_EQ(row.Peers(), "3 (7)");

    s.DownloadRate = 1; // 500000 s: still shown
    row.Refresh(s);
    EXPECT_NE(row.RemainingTime(), "?");
    // Half of 2^50 bytes at 1 B/s is about 5.6e14 seconds, far past the limit, so the row shows
    // "?" and not a huge number.
    s.Size = std::int64_t{1} << 50; // beyond 31 years at 1 B/s
    // The file's length moves with the torrent's size, or the snapshot would contradict itself.
    s.Files[0].Length = s.Size;
    row.Refresh(s);
    EXPECT_EQ(row.RemainingTime(), "?");

    // The snapshot still holds a rate of 1: the state, not the rate, decides that the speeds read
    // "-".
    s.State = TorrentState::Paused;
    row.Refresh(s);
    EXPECT_EQ(row.DownloadSpeed(), "-");
    EXPECT_EQ(row.UploadSpeed(), "-");
    EXPECT_EQ(row.RemainingTime(), "?");

    // A seeding torrent has nothing to wait for, so the time is "-" even though the snapshot's
    // piece count is still half.
    s.State = TorrentState::Seeding;
    row.Refresh(s);
    EXPECT_EQ(row.RemainingTime(), "-");

    // With a queue place, a stopped torrent reads as queued and shows the place. HasPeers is still
    // true and the counts are still set, but a stopped row shows "?" for both.
    s.State = TorrentState::Stopped;
    s.QueuedPriority = 3;
    row.Refresh(s);
    EXPECT_EQ(row.State(), Resources::Format("ManageTorrentsQueuedStateFormat", {"3"}));
    EXPECT_EQ(row.Seedlers(), "?");
    EXPECT_EQ(row.Peers(), "?");
    // Without a place the same state falls back to the plain stopped text.
    s.QueuedPriority.reset();
    row.Refresh(s);
    EXPECT_EQ(row.State(), Resources::GetString("ManageTorrentsStoppedState"));
    // An error hides the peers just as stopping does.
    s.State = TorrentState::Error;
    row.Refresh(s);
    EXPECT_EQ(row.Peers(), "?");
}

TEST(TorrentItemTest, UnselectedFilesCountOutOfPercentAndSize) {
    // The totals say 2 of 4 pieces, which would be 50 percent; the files below give another
    // answer, so the test tells which of the two is used.
    auto s = Downloading(2, 4, 400, 0);
    // The unselected file of 100 bytes has nothing and the selected one of 300 has all its 3
    // pieces. Leaving out the first gives 3 of 3, or 100 percent, and a size of 300 out of 400.
    s.Files = {{Priority::DoNotDownload, 100, true, 0, 1}, {Priority::Normal, 300, true, 3, 3}};
    EXPECT_EQ(TorrentItem::ComputePercent(s), 100);
    EXPECT_EQ(TorrentItem::ComputeDownloadTotalSize(s), 300);
    // Now no file is selected and there are no pieces to take a share of. The smallest int marks
    // this case, so it can't be mistaken for a real 0 percent.
    s.Files[1].Priority = Priority::DoNotDownload;
    EXPECT_EQ(TorrentItem::ComputePercent(s), std::numeric_limits<int>::min());
    EXPECT_EQ(TorrentItem::ComputeDownloadTotalSize(s), 0);
    TorrentItem row;
    row.Refresh(s);
    // The marker never reaches the screen as a number; the row turns it into a dash.
    EXPECT_EQ(row.PercentString(), " - ");
}

TEST(TorrentItemTest, AnUnchangedRefreshAnnouncesNothing) {
    TorrentItem row;
    const auto s = Downloading(1, 4, 4096, 100);
    // This refresh comes before the connection, so the changes from the empty row to the first
    // snapshot are not counted.
    row.Refresh(s);
    int changes = 0;
    QObject::connect(&row, &TorrentItem::PropertyChanged, [&](const QString&) { ++changes; });
    row.Refresh(s);
    EXPECT_EQ(changes, 0);
}

// A refresh makes a text again only when its inputs moved: each step changes
// some inputs and must announce exactly the properties whose values changed,
// in the row's order, with the texts a fresh row would show.
TEST(TorrentItemTest, ARefreshAnnouncesExactlyWhatChangedAndShowsWhatAFreshRowShows) {
    Kelvane::Testing::TemporaryDirectory dir;
    Kelvane::Common::MagnetLink link("magnet:?xt=urn:btih:" + std::string(40, 'a'));
    auto manager = Kelvane::Client::TorrentManager::Create(
        link, dir.Path().string(), std::make_shared<Kelvane::Client::TorrentSettings>(),
        (dir / "a.torrent").string());
    TorrentItem row(manager); // its state is the snapshot's (a row without one is always Downloading)
    QStringList names;
    QObject::connect(&row, &TorrentItem::PropertyChanged, [&](const QString& name) { names << name; });
    // The starting point of the steps: 10 of 100 pieces, so 900,000 bytes are left, and at 2048
    // B/s that takes about 439 s.
    auto s = Downloading(10, 100, 1000000, 2048);
    s.HasPeers = true;
    s.Seeds = 1;
    s.Leechers = 2;
    s.Available = 3;
    // What this refresh announces is also recorded, but the loop clears the list before each step.
    row.Refresh(s);
    // Each step changes the snapshot the previous one left, so the steps can't be reordered or
    // dropped without changing what later ones announce. Two of them show that text is compared,
    // not input: 2049 B/s still reads like 2048. At 4096 B/s the rest takes about 220 s instead of
    // 439, so the time changes along with the speed.
    const struct {
        const char* what;
        std::function<void(TorrentItemSnapshot&)> change;
        QStringList announced;
    } steps[] = {
        {"nothing", [](TorrentItemSnapshot&) {}, {}},
        {"a rate that shows the same text", [](TorrentItemSnapshot& x) { x.DownloadRate = 2049; }, {}},
        {"a new rate",
         [](TorrentItemSnapshot& x) { x.DownloadRate = 4096; },
         {"RemainingTime", "DownloadSpeed", "DownloadSpeedSnappedView"}},
        {"the upload rate", [](TorrentItemSnapshot& x) { x.UploadRate = 1024; }, {"UploadSpeed"}},
        {"a piece",
         [](TorrentItemSnapshot& x) {
             // The torrent's count and the file's count must move together, since the downloaded
             // size and the percent both have to follow. The time is not announced: 890,000 bytes
             // at 4096 B/s are about 217 s, which reads the same as 220 s.
             x.TrueCount = 11;
             x.Files[0].TrueCount = 11;
         },
         {"DownloadedSize", "Percent", "PercentString"}},
        {"the peers", [](TorrentItemSnapshot& x) { x.Available = 4; }, {"Peers"}},
        {"the seeds", [](TorrentItemSnapshot& x) { x.Seeds = 5; }, {"Seedlers"}},
        {"the ratio",
         [](TorrentItemSnapshot& x) {
             // The ratio goes from "-" to 5 / 10, shown as 0.5000.
             x.DataReceived = 10;
             x.DataSent = 5;
         },
         {"Ratio"}},
        {"the same ratio from other totals",
         [](TorrentItemSnapshot& x) {
             // 10 / 20 is the same half, so the inputs moved but the text did not.
             x.DataReceived = 20;
             x.DataSent = 10;
         },
         {}},
        {"the name", [](TorrentItemSnapshot& x) { x.Name = "other"; }, {"FileName"}},
        {"paused",
         [](TorrentItemSnapshot& x) { x.State = TorrentState::Paused; },
         {"State", "TorrentManagerState", "RemainingTime", "DownloadSpeed", "UploadSpeed",
          "DownloadSpeedSnappedView"}},
        {"stopped in the queue",
         [](TorrentItemSnapshot& x) {
             // The time is not listed, as pausing already made it "?". The two speeds are listed
             // here and not when downloading resumes: a stopped row shows its rates again, while
             // the snapped view keeps the paused text until then.
             x.State = TorrentState::Stopped;
             x.QueuedPriority = 2;
         },
         {"State", "TorrentManagerState", "DownloadSpeed", "UploadSpeed", "Seedlers", "Peers"}},
        {"another queue place", [](TorrentItemSnapshot& x) { x.QueuedPriority = 1; }, {"State"}},
        {"downloading again",
         [](TorrentItemSnapshot& x) {
             // The queue place has to go as well, so that the snapshot is again what a running
             // torrent would have.
             x.State = TorrentState::Downloading;
             x.QueuedPriority.reset();
         },
         {"State", "TorrentManagerState", "RemainingTime", "DownloadSpeedSnappedView", "Seedlers", "Peers"}},
        {"no peers known", [](TorrentItemSnapshot& x) { x.HasPeers = false; }, {"Seedlers", "Peers"}},
    };
    for (const auto& step : steps) {
        // Cleared before the refresh, so that the list holds the announcements of this step alone.
        names.clear();
        step.change(s);
        row.Refresh(s);
        EXPECT_EQ(names, step.announced) << step.what;
        // A fresh row has no earlier texts to keep, so it makes them all from the snapshot. If the
        // old row skipped a text whose input did change, the two would differ here, even when the
        // announced names look right.
        TorrentItem fresh(manager);
        fresh.Refresh(s);
        EXPECT_EQ(row.FileName(), fresh.FileName()) << step.what;
        EXPECT_EQ(row.State(), fresh.State()) << step.what;
        EXPECT_EQ(row.RemainingTime(), fresh.RemainingTime()) << step.what;
        EXPECT_EQ(row.DownloadSpeed(), fresh.DownloadSpeed()) << step.what;
        EXPECT_EQ(row.DownloadSpeedSnappedView(), fresh.DownloadSpeedSnappedView()) << step.what;
        EXPECT_EQ(row.UploadSpeed(), fresh.UploadSpeed()) << step.what;
        EXPECT_EQ(row.Seedlers(), fresh.Seedlers()) << step.what;
        EXPECT_EQ(row.Peers(), fresh.Peers()) << step.what;
        EXPECT_EQ(row.Ratio(), fresh.Ratio()) << step.what;
        EXPECT_EQ(row.Percent(), fresh.Percent()) << step.what;
    }
    // Running but with no peer counts known gives an empty text, not the "?" of a stopped row.
    EXPECT_EQ(row.Peers(), "");
    // The totals last changed many steps ago; the ratio has to survive the refreshes in between.
    EXPECT_EQ(row.Ratio(), "0.5000");
}

// Snapshots come in the order the rows had when they were taken; a sort in
// between still gives each row its own.
TEST(ManageTorrentsViewModelTest, SnapshotsReachTheirOwnRowsAfterASort) {
    Kelvane::Testing::TemporaryDirectory dir;
    Kelvane::Testing::FakePageHost host;
    auto controller = Kelvane::GUI::TorrentController::Create({});
    Kelvane::GUI::DataModel::ManageTorrentsViewModel viewModel(controller, &host);
    auto settings = std::make_shared<Kelvane::Client::TorrentSettings>();
    // Each snapshot travels with its manager, which is what ties it to a row once positions have
    // changed.
    std::vector<std::pair<std::shared_ptr<Kelvane::Client::TorrentManager>, TorrentItemSnapshot>> snapshots;
    for (int i = 0; i < 3; ++i) {
        // 39 zeros and one digit make the 40 hex digits of a hash, different for each of the three
        // torrents.
        Kelvane::Common::MagnetLink link("magnet:?xt=urn:btih:" + std::string(39, '0') +
                                         std::to_string(i + 1));
        auto manager = Kelvane::Client::TorrentManager::Create(
            link, dir.Path().string(), settings, (dir / (std::to_string(i) + ".torrent")).string());
        viewModel.AddRow(manager);
        // The percents are 90, 50 and 10, so an ascending sort turns the order round completely.
        auto s = Downloading(90 - 40 * i, 100, 1000, 0);
        s.Name = "t" + std::to_string(i);
        snapshots.emplace_back(manager, s);
    }
    viewModel.ApplySnapshots(snapshots, 0, 0, false);
    // The rows move, but the list of snapshots keeps its order t0, t1, t2.
    viewModel.SortTorrents("Percent", 1); // t2, t1, t0
    for (auto& [manager, s] : snapshots)
        s.Name += "'";
    // Matching by position would put t0' with 90 percent on the row of t2. The mark added to the
    // names proves that this second round arrived, and not just the first one.
    viewModel.ApplySnapshots(snapshots, 0, 0, false);
    QStringList shown;
    for (auto* row : viewModel.Torrents()->ToList())
        shown << row->FileName() + "=" + QString::number(row->Percent());
    EXPECT_EQ(shown.join(","), "t2'=10,t1'=50,t0'=90");
}

// A tick's refresh shows a slice of rows at once and the rest in later
// passes; a newer refresh drops what an older one left.
TEST(ManageTorrentsViewModelTest, ARefreshComesInSlicesAndANewerOneDropsTheRestOfAnOlder) {
    using ViewModel = Kelvane::GUI::DataModel::ManageTorrentsViewModel;
    Kelvane::Testing::TemporaryDirectory dir;
    Kelvane::Testing::FakePageHost host;
    auto controller = Kelvane::GUI::TorrentController::Create({});
    ViewModel viewModel(controller, &host);
    auto settings = std::make_shared<Kelvane::Client::TorrentSettings>();
    // Ten rows more than one slice holds, so the older refresh can't be finished by its first
    // slice.
    const int count = static_cast<int>(ViewModel::RefreshSliceRows) + 10;
    ViewModel::Snapshots older;
    for (int i = 0; i < count; ++i) {
        // 40 hex digits and the closing zero. The format pads with zeros, and i + 1 keeps the
        // hashes apart.
        char hash[41];
        std::snprintf(hash, sizeof hash, "%040x", i + 1);
        Kelvane::Common::MagnetLink link(std::string("magnet:?xt=urn:btih:") + hash);
        auto manager = Kelvane::Client::TorrentManager::Create(link, dir.Path().string(), settings,
                                                               (dir / "x.torrent").string());
        viewModel.AddRow(manager);
        auto s = Downloading(0, 100, 1000, 0);
        s.Name = "old";
        older.emplace_back(manager, s);
    }
    // The newer refresh has one slice only: what the older left would show
    // "old" in the last rows if it still ran.
    ViewModel::Snapshots newer(older.begin(), older.begin() + ViewModel::RefreshSliceRows);
    for (auto& [manager, s] : newer)
        s.Name = "new";
    // The rows are counted by name, which tells how far each refresh has come without asking which
    // rows it reached.
    auto shown = [&](const QString& name) {
        int n = 0;
        for (auto* row : viewModel.Torrents()->ToList())
            n += row->FileName() == name ? 1 : 0;
        return n;
    };
    // The rows' own first updates (from the engine loop) come first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // An update of the rows' own that arrived later would write "Not available" over the names set
    // below and spoil the counts. The deadline keeps a failure from hanging the run.
    while (shown("Not available") != count && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(shown("Not available"), count);
    viewModel.ApplySnapshotsInSlices(std::make_shared<const ViewModel::Snapshots>(older), 0, 0, false);
    // The event loop has not run since the call, so the first slice was applied within it and the
    // other ten rows still wait.
    EXPECT_EQ(shown("old"), static_cast<int>(ViewModel::RefreshSliceRows));
    EXPECT_EQ(shown("Not available"), count - static_cast<int>(ViewModel::RefreshSliceRows));
    // Called before any event is processed, while the older refresh still has its rest pending.
    viewModel.ApplySnapshotsInSlices(std::make_shared<const ViewModel::Snapshots>(newer), 0, 0, false);
    // Work posted on this thread: a few passes of the event loop run it all.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(shown("new"), static_cast<int>(ViewModel::RefreshSliceRows));
    // The first slice has been overwritten with "new", and the last ten rows were never given
    // "old", so none is left.
    EXPECT_EQ(shown("old"), 0);

    // Alone, a refresh reaches every row.
    viewModel.ApplySnapshotsInSlices(std::make_shared<const ViewModel::Snapshots>(older), 0, 0, false);
    // With no newer refresh in the way, these passes bring the remaining ten rows as well.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(shown("old"), count);
}

TEST(ManageTorrentsViewModelTest, SortsStablyByTextOrNumberAndFollowsTheSelection) {
    Kelvane::Testing::TemporaryDirectory dir;
    // The exit command saves: into this test's folder.
    ::setenv("HALVORN_DATA_DIR", (dir / "data").c_str(), 1);
    Kelvane::Testing::FakePageHost host;
    auto controller = Kelvane::GUI::TorrentController::Create({});
    Kelvane::GUI::DataModel::ManageTorrentsViewModel viewModel(controller, &host);
    EXPECT_TRUE(viewModel.NoActiveDownloads());
    EXPECT_EQ(viewModel.TotalDownloadSpeed(), 0);

    auto settings = std::make_shared<Kelvane::Client::TorrentSettings>();
    std::vector<TorrentItem*> rows;
    // Kept here so that the managers live as long as the rows made for them.
    std::vector<std::shared_ptr<Kelvane::Client::TorrentManager>> managers; // the engine's part
    const char* hashes[] = {"0123456789abcdef0123456789abcdef01234567",
                            "1123456789abcdef0123456789abcdef01234567",
                            "2123456789abcdef0123456789abcdef01234567"};
    // Two equal values, to see what a sort does with ties.
    const int percents[] = {50, 10, 50};
    const char* speeds[] = {"100.00 kB/s", "-", "2.00 kB/s"};
    for (int i = 0; i < 3; ++i) {
        Kelvane::Common::MagnetLink link(std::string("magnet:?xt=urn:btih:") + hashes[i] + "&dn=t" +
                                         std::to_string(i));
        auto manager = Kelvane::Client::TorrentManager::Create(
            link, dir.Path().string(), settings, (dir / (std::to_string(i) + ".torrent")).string());
        managers.push_back(manager);
        auto* row = viewModel.AddRow(manager);
        auto s = Downloading(percents[i], 100, 1000, 0);
        s.Name = "t" + std::to_string(i);
        // The paused row serves twice below: its speed reads "-" for the sort by text, and it is
        // the one the start command accepts.
        if (i == 1)
            s.State = TorrentState::Paused;
        row->Refresh(s);
        // These pointers stay with their torrents: rows[1] is t1 wherever a sort puts it.
        rows.push_back(row);
    }
    (void)speeds;
    auto names = [&] {
        QStringList list;
        for (auto* row : viewModel.Torrents()->ToList())
            list << row->FileName();
        return list.join(",");
    };
    viewModel.SortTorrents("Percent", 1);
    EXPECT_EQ(names(), "t1,t0,t2");
    // Descending is not the ascending result read backwards, which would give t2,t0,t1. The two
    // rows at 50 stay as they stood.
    viewModel.SortTorrents("Percent", 2);
    EXPECT_EQ(names(), "t0,t2,t1"); // equal percents keep their order
    // Direction 0 leaves the rows where they are, and so does a column name the view model doesn't
    // know.
    viewModel.SortTorrents("Percent", 0);
    EXPECT_EQ(names(), "t0,t2,t1");
    viewModel.SortTorrents("Unknown", 1);
    EXPECT_EQ(names(), "t0,t2,t1");
    // The minus sign comes before the digits, so the paused row leads the rows that read "0.00
    // kB/s".
    viewModel.SortTorrents("DownloadSP", 1); // by the text: "-" first
    EXPECT_EQ(viewModel.Torrents()->At(0)->FileName(), "t1");

    // Selection in the order made, the rows' flags in step.
    viewModel.select(rows[2], false, false);
    // With the second argument true the row joins the selection; with false, as in the call
    // before, it replaces it. The list keeps the order of the calls, so rows[2] comes before
    // rows[0] although it stands lower on the page.
    viewModel.select(rows[0], true, false);
    ASSERT_EQ(viewModel.SelectedTorrents()->Count(), 2);
    EXPECT_EQ(viewModel.SelectedTorrents()->At(0), rows[2]);
    EXPECT_TRUE(rows[0]->IsSelected());
    EXPECT_FALSE(rows[1]->IsSelected());
    // Start acts on the stopped or paused only: the paused row as parameter.
    EXPECT_TRUE(viewModel.GetCommand("StartCommand")->CanExecute(QVariant::fromValue<QObject*>(rows[1])));
    EXPECT_FALSE(viewModel.GetCommand("PauseCommand")->CanExecute(QVariant::fromValue<QObject*>(rows[1])));
    // The same call on a selected row takes it out again.
    viewModel.select(rows[0], true, false);
    EXPECT_FALSE(rows[0]->IsSelected());
    viewModel.clearSelection();
    EXPECT_FALSE(rows[2]->IsSelected());
    // With no parameter the command looks at the selection, which is now empty.
    EXPECT_FALSE(viewModel.GetCommand("DeleteCommand")->CanExecute(QVariant()));

    // Delete asks first; "Do not delete" changes nothing.
    viewModel.select(rows[0], false, false);
    // No parameter again, so this acts on the one selected row.
    viewModel.GetCommand("DeleteCommand")->Execute(QVariant());
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].Buttons, (QStringList{Resources::GetString("DeleteTorrent_TorrentOnly"),
                                                     Resources::GetString("DeleteTorrent_TorrentAndData"),
                                                     Resources::GetString("DeleteTorrent_DoNotDelete")}));
    // The number is an index into the buttons just checked: 2 is "Do not delete".
    host.Choose(2);
    EXPECT_EQ(viewModel.Torrents()->Count(), 3);

    // Exit asks too; "No" leaves the app running.
    bool quit = false;
    // A second view model on the same host, with its own quit action; the flag it sets outlives
    // it.
    Kelvane::GUI::DataModel::ManageTorrentsViewModel quitting(controller, &host, [&] { quit = true; });
    quitting.GetCommand("ExitCommand")->Execute(QVariant());
    // One message again and not two: answering the delete question took it off the host's list.
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].Text, Resources::GetString("strExitAppConfirmation"));
    // Button 1 is "No" and button 0, used below, is "Yes". The command has to be run again in
    // between, as each answer uses up its question.
    host.Choose(1);
    EXPECT_FALSE(quit);
    quitting.GetCommand("ExitCommand")->Execute(QVariant());
    host.Choose(0);
    EXPECT_TRUE(quit);
}
