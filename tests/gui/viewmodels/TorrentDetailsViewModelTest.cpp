// The details page's view model over a real (unregistered) torrent manager:
// rows built from an engine-loop copy of the files, in natural order; the
// priority texts; the selection's summary; the bar and percent refreshes
// with a clock the test moves; what Dispose leaves subscribed.
#include "app/TorrentController.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "gui/commands/BaseCommand.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/common/Resources.hpp"
#include "gui/viewmodels/TorrentDetailsViewModel.hpp"
#include "gui/viewmodels/TorrentItem.hpp"
#include "platform/Exceptions.hpp"
#include "tests/gui/support/FakePageHost.hpp"
#include "tests/gui/support/TestTorrents.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Kelvane::Common::Priority;
using Kelvane::GUI::Common::Resources;
using Kelvane::GUI::ViewModels::TorrentDetailItem;
using Kelvane::GUI::ViewModels::TorrentDetailsViewModel;
using Kelvane::GUI::ViewModels::TorrentFileSnapshot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A multi-file torrent "show" of one 16 KiB piece per file, files in this order.
std::shared_ptr<Kelvane::Common::Torrent> TorrentOf(const std::vector<std::string>& paths) {
    // The files get their indexes in the order of the paths, so Files()[i] of a manager made from
    // this torrent is paths[i]. The tests index the engine's files by that.
    std::vector<Kelvane::Testing::TestFile> files;
    for (const auto& path : paths)
        files.push_back({path, std::string(16384, 'x')});
    return Kelvane::Common::Torrent::Load(Kelvane::Testing::TorrentBytes("show", files));
}

// What the engine loop and the GUI thread were asked to do has been done.
void Settle() {
    // The empty task stands behind the work already queued on the engine loop, so waiting for it
    // waits for that work too; Drain then runs what was posted to the GUI side. Work that bounces
    // between the two needs another round, hence three and not one.
    for (int i = 0; i < 3; ++i) {
        Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([] {});
        Kelvane::GUI::Common::Dispatcher::Drain();
    }
}

// googletest builds a new fixture for each test, so the folder, the page host, the controller and
// the clock are never shared between tests.
class TorrentDetailsViewModelTest : public ::testing::Test {
protected:
    // The variable belongs to the whole process; the last argument, 1, makes each test overwrite
    // the value the test before it left.
    void SetUp() override { ::setenv("HALVORN_DATA_DIR", (dir_ / "data").c_str(), 1); }

    // The manager is not handed to the controller; tests drive it directly or through the view
    // model.
    std::shared_ptr<Kelvane::Client::TorrentManager> Manager(const std::vector<std::string>& paths) {
        return Kelvane::Client::TorrentManager::Create(TorrentOf(paths), dir_.Path().string(),
                                                       std::make_shared<Kelvane::Client::TorrentSettings>());
    }
    // The view model comes back settled: its first rows are built on the engine loop and published
    // on the GUI side, so reading Items() without the wait would race with them. It holds the
    // address of host_ and a clock that reads now_ through this, so it must be gone before the
    // fixture is.
    std::unique_ptr<TorrentDetailsViewModel> Open(const std::shared_ptr<Kelvane::Client::TorrentManager>& m) {
        auto vm = std::make_unique<TorrentDetailsViewModel>(controller_, m, &host_, nullptr,
                                                            [this] { return now_; });
        Settle();
        return vm;
    }
    // The names come in the order of the rows as shown, which need not be the torrent's order.
    static QStringList Names(const TorrentDetailsViewModel& vm) {
        QStringList names;
        for (auto* row : vm.Items()->ToList())
            names << row->FileName();
        return names;
    }

    // Declared first and so destroyed last: the folder outlives the controller and the host.
    Kelvane::Testing::TemporaryDirectory dir_;
    Kelvane::Testing::FakePageHost host_;
    std::shared_ptr<Kelvane::GUI::TorrentController> controller_ =
        Kelvane::GUI::TorrentController::Create({});
    // Time stands still at this value until a test adds to it, so no test of an interval has to
    // sleep.
    Clock::time_point now_ = Clock::now();
};

TEST_F(TorrentDetailsViewModelTest, RowsAreTheFilesInNaturalOrderAndTheTitleIsTheTorrents) {
    // Plain text order would put ep10 before ep9, because '1' sorts before '9'; natural order
    // compares 9 with 10 as numbers.
    auto manager = Manager({"ep10.mkv", "ep9.mkv", "ep1.mkv"});
    auto vm = Open(manager);
    ASSERT_NE(vm->Items(), nullptr);
    EXPECT_FALSE(vm->IsInProgressState());
    EXPECT_EQ(Names(*vm), (QStringList{"ep1.mkv", "ep9.mkv", "ep10.mkv"}));
    EXPECT_EQ(vm->Title(), "show");
    EXPECT_EQ(vm->FileName(), "-");
    // ep1.mkv is the first row but the third file of the torrent: sorting the rows leaves the
    // engine's own list as it was.
    EXPECT_EQ(vm->Items()->At(0)->FullPath(), QString::fromStdString(manager->Files()[2]->FullPath()));
    EXPECT_EQ(vm->Items()->At(0)->Size(), 16384);
    EXPECT_EQ(vm->Items()->At(0)->TorrentFile(), manager->Files()[2]);

    // The trackers page gets the view model's own row of the torrent.
    auto* trackers = qobject_cast<Kelvane::GUI::Commands::Common::BaseCommand*>(vm->TrackersCommand());
    ASSERT_NE(trackers, nullptr);
    trackers->Execute(QVariant());
    // The count is asserted, not just expected, since the next lines index the first navigation.
    ASSERT_EQ(host_.navigations.size(), 1u);
    EXPECT_EQ(host_.navigations[0].first, "ManageTrackersPage");
    EXPECT_EQ(host_.navigations[0].second.value<QObject*>(), vm->TorrentItemObject());
}

TEST_F(TorrentDetailsViewModelTest, WithoutMetadataOrWithTwoFilesOfOnePathNoRowsArePublished) {
    // A magnet link names a torrent by its hash alone, so the manager has no files to make rows
    // from: Items stays null and the page stays in progress.
    auto magnet = Kelvane::Client::TorrentManager::Create(
        Kelvane::Common::MagnetLink("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"),
        dir_.Path().string(), std::make_shared<Kelvane::Client::TorrentSettings>(),
        (dir_ / "x.torrent").string());
    auto vm = Open(magnet);
    EXPECT_EQ(vm->Items(), nullptr);
    EXPECT_TRUE(vm->IsInProgressState());
    // The bar has a bit field to draw even before the metadata is there.
    ASSERT_TRUE(vm->BitField());

    auto manager = Manager({"a.bin", "b.bin"});
    // One snapshot used twice gives two entries of the same path, which BuildItems refuses with an
    // exception.
    auto duplicate = TorrentFileSnapshot::Take(manager->Files()[0]);
    EXPECT_THROW(TorrentDetailsViewModel::BuildItems({duplicate, duplicate}, manager, nullptr, nullptr),
                 Kelvane::Platform::ArgumentException);
    auto other = Open(manager);
    ASSERT_NE(other->Items(), nullptr);
    // The same list goes through PublishItems, which lets no exception out. The two rows counted
    // next are a.bin and b.bin from Open.
    other->PublishItems({duplicate, duplicate});
    EXPECT_EQ(other->Items()->Count(), 2) << "a failed build keeps what was there";
}

TEST_F(TorrentDetailsViewModelTest, PriorityTextsAndTheirChanges) {
    struct Case {
        const char* Path;
        Priority Value;
        QString Expected;
    };
    const QString streamable = " / " + Resources::GetString("strStreamable");
    // The table fixes four rules: the extension is compared without regard to case (Film.MKV); a
    // name without a dot has no extension (mkv); Immediate and DoNotDownload differ in that the
    // first drops the streamable suffix and the second keeps it; Highest has no text at all.
    const Case cases[] = {
        {"Film.MKV", Priority::Normal, Resources::GetString("PriorityNormal") + streamable},
        {"Film.MKV", Priority::Immediate, Resources::GetString("PriorityImmediate")},
        {"notes.txt", Priority::Normal, Resources::GetString("PriorityNormal")},
        {"song.mp3", Priority::DoNotDownload, Resources::GetString("PriorityDoNotDownload") + streamable},
        {"song.mp3", Priority::High, Resources::GetString("PriorityHigh") + streamable},
        {"notes.txt", Priority::Low, Resources::GetString("PriorityLow")},
        {"notes.txt", Priority::Highest, ""},
        {"mkv", Priority::Normal, Resources::GetString("PriorityNormal")},
    };
    for (const auto& c : cases) {
        auto manager = Manager({c.Path, "other.bin"});
        // Set before the snapshot is taken, because the row is built from the snapshot.
        manager->Files()[0]->SetPriority(c.Value);
        auto rows = TorrentDetailsViewModel::BuildItems({TorrentFileSnapshot::Take(manager->Files()[0])},
                                                        manager, nullptr, nullptr);
        ASSERT_EQ(rows.size(), 1u);
        // BuildItems hands out raw pointers and no parent was given here, so the test deletes the
        // row itself.
        std::unique_ptr<TorrentDetailItem> row(rows[0]);
        EXPECT_EQ(row->PriorityAndStreamableStatus(), c.Expected)
            << c.Path << " " << static_cast<int>(c.Value);
    }
    EXPECT_EQ(TorrentDetailItem::PriorityAndStreamableStatusOf(nullptr), "");

    auto manager = Manager({"a.mkv", "b.bin"});
    auto vm = Open(manager);
    auto* row = vm->Items()->At(0);
    QStringList raised;
    QObject::connect(row, &TorrentDetailItem::PropertyChanged, [&](const QString& name) { raised << name; });
    // A file starts at Normal, so this sets what is already there.
    row->SetPriority(Priority::Normal);
    EXPECT_TRUE(raised.isEmpty()) << "the same value raises nothing";
    row->SetPriority(Priority::High);
    EXPECT_EQ(raised, (QStringList{"Priority", "PriorityAndStreamableStatus"}));
    // No Settle comes before this check: the row's setter has reached the engine's file by the
    // time it returns.
    EXPECT_EQ(manager->Files()[0]->Priority(), Priority::High);
}

TEST_F(TorrentDetailsViewModelTest, ScrollableNamesArePaddedToTheWidthAndFive) {
    // The letters decide the rows: 'f' sorts before 'n', so the long name is row 0 although its
    // file is second.
    const std::string twenty(20, 'n');
    const std::string forty(40, 'f');
    auto manager = Manager({twenty, forty});
    auto vm = Open(manager);
    auto* shortRow = vm->Items()->At(1);
    auto* longRow = vm->Items()->At(0);
    ASSERT_EQ(shortRow->FileName().size(), 20);
    shortRow->BuildScrollableFileName(30);
    // The padding is the width still missing plus five: 30 - 20 + 5 = 15 spaces.
    EXPECT_EQ(shortRow->ScrollableFileName(), QString::fromStdString(twenty) + QString(15, ' '));
    longRow->BuildScrollableFileName(30);
    // A name of 40 is already wider than 30, so nothing is missing and just the five remain.
    EXPECT_EQ(longRow->ScrollableFileName(), QString::fromStdString(forty) + QString(5, ' '));
}

TEST_F(TorrentDetailsViewModelTest, TheSelectionIsSummedUpByWhatItsPathsShare) {
    auto vm = Open(Manager({"Movie/a.mkv", "Movie/b.mkv", "extras.txt"}));
    int changes = 0;
    QObject::connect(vm.get(), &TorrentDetailsViewModel::SelectionChanged, [&] { ++changes; });
    // Rows are looked up by path so that the test does not depend on their order; a path without a
    // row gives null.
    auto row = [&](const QString& path) {
        for (auto* r : vm->Items()->ToList())
            if (r->Path() == path)
                return r;
        return static_cast<TorrentDetailItem*>(nullptr);
    };
    vm->SelectedItems()->Append(row("Movie/a.mkv"));
    EXPECT_EQ(vm->FileName(), "Movie/a.mkv");
    // Both paths lie in Movie, so the shared folder is kept and the differing names become a star.
    // extras.txt shares no folder with them, which leaves the star alone.
    vm->SelectedItems()->Append(row("Movie/b.mkv"));
    EXPECT_EQ(vm->FileName(), "Movie/*");
    vm->SelectedItems()->Append(row("extras.txt"));
    EXPECT_EQ(vm->FileName(), "*");
    vm->SelectedItems()->Clear();
    EXPECT_EQ(vm->FileName(), "-");
    // Three appends and one clear, each announced once.
    EXPECT_EQ(changes, 4);
}

TEST_F(TorrentDetailsViewModelTest, TheBarIsRedrawnOncePerIntervalAndOnceMoreAfterABurst) {
    auto manager = Manager({"a.bin", "b.bin"});
    auto vm = Open(manager);
    int redrawn = 0;
    QObject::connect(vm.get(), &TorrentDetailsViewModel::PropertyChanged, [&](const QString& name) {
        if (name == "BitField")
            ++redrawn;
    });
    // The first hashed piece is drawn without waiting for a tick.
    vm->OnPieceHashed();
    Settle();
    EXPECT_EQ(redrawn, 1);
    now_ += 1s;
    vm->OnPieceHashed(); // within the interval: not now
    vm->OnStatsUpdated();
    Settle();
    EXPECT_EQ(redrawn, 1);
    // The clock is now 5.5 s past the first redraw. The piece hashed at 1 s was held back but
    // remembered, so this tick draws without another piece.
    now_ += 4500ms; // the interval is over: the tick draws what the burst left
    vm->OnStatsUpdated();
    Settle();
    EXPECT_EQ(redrawn, 2);
    now_ += 6s;
    vm->OnStatsUpdated(); // nothing hashed since: nothing to draw
    Settle();
    EXPECT_EQ(redrawn, 2);
    // 6 s have passed since the last redraw, so this piece is drawn at once again.
    vm->OnPieceHashed();
    Settle();
    EXPECT_EQ(redrawn, 3);
}

TEST_F(TorrentDetailsViewModelTest, PercentsAreRefreshedEveryFifthTickFromTheEngine) {
    auto manager = Manager({"a.bin", "b.bin"});
    auto vm = Open(manager);
    auto* first = vm->Items()->At(0);
    EXPECT_EQ(first->Percent(), 0);
    QStringList raised;
    QObject::connect(first, &TorrentDetailItem::PropertyChanged,
                     [&](const QString& name) { raised << name; });
    // The bit field belongs to the engine loop, so the bit is set there. The task is waited for,
    // which also keeps the captured references valid. A file of 16384 bytes is one piece, so one
    // bit takes it from 0 to 100 percent.
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask(
        [&] { manager->Files()[0]->BitField().Set(0, true); });
    // The bit is already set, yet four ticks show nothing; the fifth one reads the engine.
    for (int i = 0; i < 4; ++i)
        vm->OnStatsUpdated();
    Settle();
    EXPECT_TRUE(raised.isEmpty());
    EXPECT_EQ(first->Percent(), 0);
    vm->OnStatsUpdated();
    Settle();
    EXPECT_EQ(raised, QStringList{"Percent"});
    EXPECT_EQ(first->Percent(), 100);
}

TEST_F(TorrentDetailsViewModelTest, DisposeLeavesNothingSubscribed) {
    auto manager = Manager({"a.bin", "b.bin"});
    auto vm = Open(manager);
    // These three checks give the ones after Dispose their meaning: an event that never had a
    // subscriber would be empty as well.
    EXPECT_FALSE(controller_->StatsUpdated.Empty());
    EXPECT_FALSE(manager->PieceHashed.Empty());
    EXPECT_FALSE(manager->TorrentStateChanged.Empty());
    QStringList raised;
    QObject::connect(vm.get(), &TorrentDetailsViewModel::PropertyChanged,
                     [&](const QString& name) { raised << name; });
    vm->Dispose();
    EXPECT_TRUE(controller_->StatsUpdated.Empty());
    EXPECT_TRUE(manager->PieceHashed.Empty());
    EXPECT_TRUE(manager->TorrentStateChanged.Empty());
    // Dispose announces that the torrent row is gone, and nothing else.
    EXPECT_EQ(raised, QStringList{"TorrentItem"});
    vm.reset();
    // The view model is deleted by now, so a handler left behind would run on freed memory here.
    controller_->StatsUpdated.Raise(); // nothing left to reach
    Settle();
}

} // namespace
