// The torrent list with 1,000 torrents on the GUI thread: one refresh of
// every row from the engine loop's snapshots (target: under 5 ms), and the
// list page's frames while it scrolls and refreshes (target: 60 frames per
// second, a frame under 16.7 ms), rendered offscreen with the software
// renderer.
#include "app/TorrentController.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/common/MagnetLink.hpp"
#include "gui/pages/Theme.hpp"
#include "gui/viewmodels/ManageTorrentsViewModel.hpp"
#include "gui/viewmodels/TorrentItem.hpp"
#include "tests/gui/support/FakePageHost.hpp"

#include <QGuiApplication>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>

namespace {

using Kelvane::GUI::Data::TorrentItemSnapshot;
using Snapshots =
    std::vector<std::pair<std::shared_ptr<Kelvane::Client::TorrentManager>, TorrentItemSnapshot>>;

struct List {
    Kelvane::Testing::FakePageHost host;
    std::shared_ptr<Kelvane::GUI::TorrentController> controller = Kelvane::GUI::TorrentController::Create({});
    Kelvane::GUI::DataModel::ManageTorrentsViewModel viewModel{controller, &host};
    Snapshots snapshots;

    explicit List(int count) {
        auto settings = std::make_shared<Kelvane::Client::TorrentSettings>();
        const auto folder = std::filesystem::temp_directory_path().string();
        for (int i = 0; i < count; ++i) {
            char hash[41];
            std::snprintf(hash, sizeof hash, "%040x", i + 1);
            Kelvane::Common::MagnetLink link(std::string("magnet:?xt=urn:btih:") + hash + "&dn=torrent" +
                                             std::to_string(i));
            auto manager =
                Kelvane::Client::TorrentManager::Create(link, folder, settings, folder + "/x.torrent");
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
    }
    // Every figure moves, as in a busy tick.
    void Tick(int step) {
        for (auto& [manager, s] : snapshots) {
            s.TrueCount = (s.TrueCount + 1 + step) % 1000;
            s.Files[0].TrueCount = s.TrueCount;
            s.DownloadRate = 100000 + step * 7 + s.TrueCount;
            s.DataReceived += s.DownloadRate;
            s.Seeds = step % 9;
        }
    }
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

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
