// The torrent list with 1,000 torrents on the GUI thread: one refresh of
// every row from the engine loop's snapshots (target: under 5 ms), and the
// list page's frames while it scrolls and refreshes (target: 60 frames per
// second, a frame under 16.7 ms), rendered offscreen with the software
// renderer.
#include "app/TorrentController.hpp"

#include "app/desktop/App.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/common/MagnetLink.hpp"
#include "gui/pages/Theme.hpp"
#include "gui/viewmodels/ManageTorrentsViewModel.hpp"
#include "gui/viewmodels/TorrentItem.hpp"
#include "tests/gui/support/FakePageHost.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <numeric>

namespace {

using Kelvane::GUI::Data::TorrentItemSnapshot;
using Snapshots =
    std::vector<std::pair<std::shared_ptr<Kelvane::Client::TorrentManager>, TorrentItemSnapshot>>;

// count torrents of 1 GiB downloading, each with a snapshot that Tick moves.
Snapshots AddTorrents(Kelvane::GUI::DataModel::ManageTorrentsViewModel& viewModel, int count) {
    Snapshots snapshots;
    auto settings = std::make_shared<Kelvane::Client::TorrentSettings>();
    const auto folder = std::filesystem::temp_directory_path().string();
    for (int i = 0; i < count; ++i) {
        char hash[41];
        std::snprintf(hash, sizeof hash, "%040x", i + 1);
        Kelvane::Common::MagnetLink link(std::string("magnet:?xt=urn:btih:") + hash + "&dn=torrent" +
                                         std::to_string(i));
        auto manager = Kelvane::Client::TorrentManager::Create(link, folder, settings, folder + "/x.torrent");
        viewModel.AddRow(manager);
        TorrentItemSnapshot s;
        s.Name = "torrent " + std::to_string(i);
        s.HasTorrent = true;
        s.HasFiles = true;
        s.State = Kelvane::Common::TorrentState::Downloading;
        s.BitLength = 1000;
        s.Size = 1LL << 30;
        s.Files.push_back({Kelvane::Common::Priority::Normal, s.Size, true, 0, 1000});
        s.HasPeers = true;
        snapshots.emplace_back(manager, s);
    }
    return snapshots;
}

// Every figure moves, as in a busy tick.
void Tick(Snapshots& snapshots, int step) {
    for (auto& [manager, s] : snapshots) {
        s.TrueCount = (s.TrueCount + 1 + step) % 1000;
        s.Files[0].TrueCount = s.TrueCount;
        s.DownloadRate = 100000 + step * 7 + s.TrueCount;
        s.DataReceived += s.DownloadRate;
        s.Seeds = step % 9;
    }
}

struct List {
    Kelvane::Testing::FakePageHost host;
    std::shared_ptr<Kelvane::GUI::TorrentController> controller = Kelvane::GUI::TorrentController::Create({});
    Kelvane::GUI::DataModel::ManageTorrentsViewModel viewModel{controller, &host};
    Snapshots snapshots;

    explicit List(int count) : snapshots(AddTorrents(viewModel, count)) {}
    void Tick(int step) { ::Tick(snapshots, step); }
};

void BM_RefreshAllRows(benchmark::State& state) {
    List list(static_cast<int>(state.range(0)));
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        list.Tick(++step);
        state.ResumeTiming();
        list.viewModel.ApplySnapshots(list.snapshots, 1, 2, false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefreshAllRows)->Arg(1000)->Unit(benchmark::kMillisecond);

// A quiet tick: the same figures again (stopped, seeding or stalled rows).
void BM_RefreshUnchangedRows(benchmark::State& state) {
    List list(static_cast<int>(state.range(0)));
    list.Tick(1);
    list.viewModel.ApplySnapshots(list.snapshots, 1, 2, false);
    for (auto _ : state)
        list.viewModel.ApplySnapshots(list.snapshots, 1, 2, false);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefreshUnchangedRows)->Arg(1000)->Unit(benchmark::kMillisecond);

// The list page itself, 1366 x 768 with the software renderer, scrolled
// through its rows at 36 px a frame (a fast fling, about 2,200 px/s at 60
// frames per second) and back, the rows refreshed once every 60 frames (the
// engine's tick each second). A frame is the GUI thread's whole work: the
// events waiting, the scroll, the refresh when due, the delegates made or
// reused, polish, sync and the render. Target: 60 frames per second,
// every frame under 16.7 ms.
void BM_ScrollListPage(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int count = static_cast<int>(state.range(0));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto controller = Kelvane::GUI::TorrentController::Create({});
    QQmlEngine engine;
    Kelvane::GUI::Desktop::AppContext context(controller, nullptr);
    engine.rootContext()->setContextProperty("AppContext", &context);
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import Halvorn
import "qrc:/Halvorn/controls"
import "qrc:/Halvorn/pages"
ApplicationWindow {
    width: 1366
    height: 768
    visible: true
    DialogHost { id: dialogs; z: 10 }
    ManageTorrentsPage { objectName: "page"; anchors.fill: parent; dialogs: dialogs }
}
)",
                      QUrl("qrc:/bench/ScrollBench.qml"));
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (window == nullptr) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    auto* page = root->findChild<QObject*>("page");
    auto* list = root->findChild<QQuickItem*>("torrentList");
    auto* viewModel = page ? qobject_cast<Kelvane::GUI::DataModel::ManageTorrentsViewModel*>(
                                 page->property("viewModel").value<QObject*>())
                           : nullptr;
    if (list == nullptr || viewModel == nullptr) {
        state.SkipWithError("the list page has no list or view model");
        return;
    }
    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; });
    Snapshots snapshots = AddTorrents(*viewModel, count);
    // The rows' own first refreshes (queued when they were added) come first.
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < settle)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    viewModel->ApplySnapshots(snapshots, 1, 2, false);

    auto render = [&] {
        QEvent update(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window, &update);
    };
    render();
    const double bottom = list->property("contentHeight").toDouble() - list->height();
    // Wall time is what the user sees; the thread's processor time is the
    // same frame without the waits a loaded machine adds (both reported).
    auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    };
    std::vector<double> times;
    std::vector<double> cpuTimes;
    int step = 0;
    for (auto _ : state) {
        times.clear();
        cpuTimes.clear();
        frames = 0;
        double y = 0;
        double speed = 36;
        for (int frame = 0; frame < 1800; ++frame) {
            // The engine loop's part: the tick's snapshots, made off the GUI thread.
            std::shared_ptr<const Snapshots> tick;
            if (frame % 60 == 0) {
                Tick(snapshots, ++step);
                tick = std::make_shared<const Snapshots>(snapshots);
            }
            const auto start = Clock::now();
            const double cpuStart = cpuNow();
            // What else the GUI thread has to do between frames (posted work,
            // timers) counts as the frame's.
            QCoreApplication::processEvents();
            y += speed;
            if (y > bottom || y < 0) {
                speed = -speed;
                y = std::clamp(y, 0.0, bottom);
            }
            list->setProperty("contentY", y);
            // As the statistics tick posts it: a slice now, the rest in the
            // passes of the frames that follow.
            if (tick)
                viewModel->ApplySnapshotsInSlices(tick, 1, 2, false);
            render();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpuTimes.push_back(cpuNow() - cpuStart);
        }
        state.SetIterationTime(std::accumulate(times.begin(), times.end(), 0.0) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["p95_ms"] = times[times.size() * 95 / 100];
    state.counters["worst_ms"] = times.back();
    state.counters["cpu_median_ms"] = cpuTimes[cpuTimes.size() / 2];
    state.counters["cpu_p95_ms"] = cpuTimes[cpuTimes.size() * 95 / 100];
    state.counters["cpu_worst_ms"] = cpuTimes.back();
}
BENCHMARK(BM_ScrollListPage)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    Kelvane::GUI::Pages::RegisterQmlTypes();
    Kelvane::GUI::Pages::Theme::Apply(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
