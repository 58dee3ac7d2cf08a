// shell: the app shell without a window, for tests, benchmarks and scripts.
//     shell [OPTIONS] DATA_DIR COMMAND [ARGS...]
// DATA_DIR is the app's local data folder (EngineSettings.config, Torrents/,
// the history). Commands:
//     add FILE|MAGNET            add a .torrent file or a magnet link
//     list                       one line per torrent, tab-separated:
//                                name, state, progress (percent), queue number or "-", info hash
//     run [SECONDS]              run the torrents, printing "state NAME OLD NEW" per change and
//                                "complete NAME" per finished download, until every torrent is
//                                complete or the time passes (exit 4)
//     start|stop|pause NAME      the named operation (NAME: a torrent's name or info hash)
//     remove NAME [--with-data]  remove a torrent, with its data when asked
//     set KEY VALUE              save-path, listen-port, max-downloads, max-download-speed
//                                (bytes per second, 0 = unlimited), stop-on-complete
// Options: --listen ADDRESS (the peer listener's address, default 127.0.0.1),
// --peer HOST:PORT (dialled for every torrent while running; repeatable),
// --save-interval MS (the periodic save, default 120000), --dht-router
// HOST:PORT (a DHT node to bootstrap from; none by default, so nothing leaves
// the machine).
// SIGTERM, SIGINT and the end of a command save everything (within 5 s) and
// exit; a second signal exits at once. Exit codes: 0 done, 1 failure, 2 usage,
// 4 time limit.
#include "app/SaveExecutor.hpp"
#include "app/SerializableEngineSettings.hpp"
#include "app/ShutdownSignals.hpp"
#include "app/TorrentController.hpp"
#include "bench/drivers/DriverSupport.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/MagnetLink.hpp"
#include "platform/EventListener.hpp"
#include "platform/IPAddress.hpp"
#include "platform/Uri.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace Kelvane;
using Common::TorrentState;
using GUI::TorrentController;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitTimeLimit = 4;

std::mutex outputMutex;

// Warnings and worse of the log go to stderr, so a failed save is seen.
class StderrLog final : public Framework::Log::EventListener {
public:
    StderrLog() { EnableEvents(Framework::Log::VidavOvudaDirovo::Log, Framework::Log::EventLevel::Warning); }
    ~StderrLog() override { Dispose(); }

protected:
    void OnEventWritten(const Framework::Log::EventWrittenEventArgs& event) override {
        std::fprintf(stderr, "log: %.*s\n", static_cast<int>(event.Message.size()), event.Message.data());
    }
};

void Print(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: shell [--listen ADDRESS] [--peer HOST:PORT]... [--save-interval MS] DATA_DIR "
                 "add FILE|MAGNET | list | run [SECONDS] | start|stop|pause NAME | remove NAME "
                 "[--with-data] | set KEY VALUE\n");
    return ExitUsage;
}

struct Options {
    std::string Listen = "127.0.0.1";
    std::vector<std::string> Peers;
    std::vector<std::string> DhtRouters;
    int SaveIntervalMs = 120000;
    std::string DataDir;
    std::vector<std::string> Command;
};

std::shared_ptr<Client::TorrentManager> FindTorrent(TorrentController& controller, const std::string& name) {
    for (const auto& row : controller.Snapshot())
        if (row.Name == name || row.Manager->InfoHash().ToHex() == name)
            return row.Manager;
    return nullptr;
}

void DialPeers(const std::shared_ptr<Client::TorrentManager>& manager,
               const std::vector<std::string>& peers) {
    if (peers.empty())
        return;
    Client::ClientEngine::MainLoop().QueueWaitTask([manager, peers] {
        std::vector<std::shared_ptr<Client::Peer>> list;
        for (const auto& peer : peers)
            list.push_back(std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://" + peer)));
        manager->AddPeers(list);
    });
}

bool AllComplete(TorrentController& controller) {
    const auto rows = controller.Snapshot();
    if (rows.empty())
        return false;
    for (const auto& row : rows)
        if (!row.HasMetadata || row.Progress < 100.0 ||
            (row.State != TorrentState::Seeding && row.State != TorrentState::Stopped &&
             row.State != TorrentState::Paused))
            return false;
    return true;
}

int Run(TorrentController& controller, const Options& options, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    controller.TorrentStateChanged.Subscribe(
        [peers = options.Peers](const Client::TorrentStateChangedEventArgs& args) {
            Print("state " + args.TorrentManager()->Name() + " " +
                  std::string(Common::ToString(args.OldState())) + " " +
                  std::string(Common::ToString(args.NewState())));
            if (args.NewState() == TorrentState::Downloading || args.NewState() == TorrentState::Metadata)
                DialPeers(args.TorrentManager(), peers);
        });
    controller.DownloadCompleted.Subscribe(
        [](const std::shared_ptr<Client::TorrentManager>& manager) { Print("complete " + manager->Name()); });
    for (const auto& manager : controller.Torrents())
        if (manager->State() == TorrentState::Downloading || manager->State() == TorrentState::Metadata)
            DialPeers(manager, options.Peers);
    Print("running");
    while (std::chrono::steady_clock::now() < deadline) {
        if (AllComplete(controller)) {
            Print("all complete");
            return 0;
        }
        if (GUI::ShutdownSignals::WaitFor(std::chrono::milliseconds(200)))
            return 0;
    }
    return ExitTimeLimit;
}

int Execute(TorrentController& controller, const Options& options) {
    const auto& command = options.Command;
    const std::string& verb = command[0];
    if (verb == "add" && command.size() == 2) {
        const std::string& what = command[1];
        if (what.rfind("magnet:", 0) == 0) {
            auto manager = controller.AddMagnetLinkAsync(Common::MagnetLink(what)).Get();
            Print("added " + manager->InfoHash().ToHex());
        } else {
            auto manager = controller.AddTorrentFileAsync(what).Get();
            controller.OpenLoadedTorrentAsync(manager).Get();
            Print("added " + manager->InfoHash().ToHex() + " " + manager->Name());
        }
        return 0;
    }
    if (verb == "list" && command.size() == 1) {
        for (const auto& row : controller.Snapshot()) {
            char progress[32];
            std::snprintf(progress, sizeof progress, "%.1f", row.Progress);
            Print(row.Name + "\t" + std::string(Common::ToString(row.State)) + "\t" + progress + "\t" +
                  (row.QueueNumber ? std::to_string(*row.QueueNumber) : "-") + "\t" +
                  row.Manager->InfoHash().ToHex());
        }
        return 0;
    }
    if (verb == "run" && command.size() <= 2) {
        const int seconds = command.size() == 2 ? std::atoi(command[1].c_str()) : 3600;
        if (seconds <= 0)
            return Usage();
        return Run(controller, options, seconds);
    }
    if ((verb == "start" || verb == "stop" || verb == "pause") && command.size() == 2) {
        auto manager = FindTorrent(controller, command[1]);
        if (!manager) {
            std::fprintf(stderr, "shell: no torrent named %s\n", command[1].c_str());
            return ExitFailure;
        }
        if (verb == "start")
            controller.Start({manager}).Get();
        else if (verb == "stop")
            controller.Stop({manager}).Get();
        else
            controller.Pause({manager}).Get();
        Print(verb + " " + manager->Name() + " " + std::string(Common::ToString(manager->State())));
        return 0;
    }
    if (verb == "remove" && (command.size() == 2 || (command.size() == 3 && command[2] == "--with-data"))) {
        auto manager = FindTorrent(controller, command[1]);
        if (!manager) {
            std::fprintf(stderr, "shell: no torrent named %s\n", command[1].c_str());
            return ExitFailure;
        }
        const bool removed =
            controller
                .Remove({manager}, command.size() == 3 ? TorrentController::DeleteMode::TorrentAndData
                                                       : TorrentController::DeleteMode::Torrent)
                .Get();
        if (!removed) {
            std::fprintf(stderr, "shell: %s was not removed completely (see the log)\n", command[1].c_str());
            return ExitFailure;
        }
        Print("removed " + manager->Name());
        return 0;
    }
    return Usage();
}

} // namespace

int main(int argc, char** argv) {
    // First, before any thread exists: every later thread inherits the blocked signals.
    GUI::ShutdownSignals::Install(std::chrono::seconds(5));

    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--listen" && i + 1 < argc)
            options.Listen = argv[++i];
        else if (arg == "--peer" && i + 1 < argc)
            options.Peers.emplace_back(argv[++i]);
        else if (arg == "--dht-router" && i + 1 < argc)
            options.DhtRouters.emplace_back(argv[++i]);
        else if (arg == "--save-interval" && i + 1 < argc)
            options.SaveIntervalMs = std::atoi(argv[++i]);
        else if (arg.starts_with("--"))
            return Usage();
        else
            break;
    }
    if (argc - i < 2 || options.SaveIntervalMs <= 0)
        return Usage();
    options.DataDir = std::filesystem::absolute(argv[i++]).string();
    for (; i < argc; ++i)
        options.Command.emplace_back(argv[i]);
    ::setenv("HALVORN_DATA_DIR", options.DataDir.c_str(), 1);
    static StderrLog* log = new StderrLog(); // lives until _exit
    (void)log;

    try {
        auto settings = GUI::DataModel::SerializableEngineSettings::Load();
        if (options.Command[0] == "set") {
            if (options.Command.size() != 3)
                return Usage();
            const auto& key = options.Command[1];
            const auto& value = options.Command[2];
            if (key == "save-path")
                settings->SetSavePath(std::filesystem::absolute(value).string());
            else if (key == "listen-port")
                settings->SetListenPort(std::atoi(value.c_str()));
            else if (key == "max-downloads")
                settings->SetMaxSimultaneousDownloads(std::atoi(value.c_str()));
            else if (key == "max-download-speed")
                settings->SetGlobalMaxDownloadSpeed(std::atoi(value.c_str()));
            else if (key == "stop-on-complete")
                settings->SetStopTorrentOnComplete(value == "true");
            else
                return Usage();
            std::filesystem::create_directories(options.DataDir);
            const bool saved = settings->SaveAsync().Get();
            std::fflush(stdout);
            ::_exit(saved ? 0 : ExitFailure);
        }

        GUI::TorrentControllerOptions controllerOptions;
        controllerOptions.Settings = settings;
        controllerOptions.ListenAddress = Platform::IPAddress::Parse(options.Listen);
        controllerOptions.SaveInterval = std::chrono::milliseconds(options.SaveIntervalMs);
        // The DHT runs, but bootstraps only from routers given on the command line.
        controllerOptions.Dht = GUI::DhtSeam::Standard(options.DhtRouters);
        auto controller = TorrentController::Create(controllerOptions);
        controller->EnsureInitializedAsync().Get();
        if (!controller->IsInitialized()) {
            std::fprintf(stderr, "shell: the torrent engine could not be started (see the log)\n");
            return ExitFailure;
        }
        int code = 0;
        try {
            code = Execute(*controller, options);
        } catch (...) {
            std::fprintf(stderr, "shell: %s\n", Drivers::Reason(std::current_exception()).c_str());
            code = ExitFailure;
        }
        const bool saved = controller->Shutdown(std::chrono::milliseconds(4500));
        GUI::SaveExecutor::Instance().BeginShutdown();
        GUI::ShutdownSignals::Completed();
        if (!saved) {
            std::fprintf(stderr, "shell: the final save did not complete\n");
            code = code == 0 ? ExitFailure : code;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // The torrents' files are closed by the kernel; everything saved is on the disk.
        ::_exit(code);
    } catch (...) {
        std::fprintf(stderr, "shell: %s\n", Drivers::Reason(std::current_exception()).c_str());
        std::fflush(stderr);
        ::_exit(ExitFailure);
    }
}
