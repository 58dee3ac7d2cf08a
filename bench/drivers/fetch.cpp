// fetch: gets one torrent with the engine, for benchmarks and end-to-end tests.
//     fetch [--listen HOST:PORT] [--time-limit SECONDS] [--seed] [--dht HOST:PORT] TORRENT SAVE_DIR
//     [HOST:PORT ...]
// The data lies where other clients put it: SAVE_DIR/NAME for a multi-file
// torrent, SAVE_DIR/FILE for a one-file torrent. The engine runs with its
// settings' defaults and listens on an ephemeral port unless told otherwise.
//
// Without peers it checks what is on disk and exits: 0 when every piece is
// there, 3 when some are missing ("missing COUNT" on stdout). With peers it
// dials them and exits 0 once every piece is there. The last line on success
// is "complete SECONDS BYTES": the time from the start to the last verified
// piece, and the torrent's size. Exit codes: 1 a failure (reason on stderr),
// 2 bad usage, 3 pieces missing, 4 the time limit passed. With --seed and no
// peers, a complete torrent is seeded until the time limit (or a signal):
// "ready PORT" on stdout says the engine listens on PORT.
//
// --dht HOST:PORT turns the DHT on, on the engine's address and port (UDP),
// bootstrapped from that node alone: the torrent's peers are then looked up
// there (a download without peers given waits for them), and a seed
// announces itself. Without it no DHT runs, and no public router is asked.
#include "bench/drivers/DriverSupport.hpp"
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/IPAddress.hpp"
#include "platform/Uri.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace Kelvane;
using Clock = std::chrono::steady_clock;
using Common::TorrentState;
using Drivers::Reason;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitMissing = 3;
constexpr int ExitTimeLimit = 4;

struct Endpoint {
    std::string Host;
    int Port = 0;
};

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port(text.substr(colon + 1));
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 0 || number > 65535)
        return std::nullopt;
    return Endpoint{host, static_cast<int>(number)};
}

struct Options {
    std::string Torrent;
    std::string SaveDir;
    std::vector<Endpoint> Peers;
    std::optional<Endpoint> Listen;
    std::optional<Endpoint> Dht;
    int TimeLimitSeconds = 3600;
    bool Seed = false;
};

std::optional<Options> ParseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--listen" && i + 1 < argc) {
            options.Listen = ParseEndpoint(argv[++i]);
            if (!options.Listen)
                return std::nullopt;
        } else if (arg == "--time-limit" && i + 1 < argc) {
            options.TimeLimitSeconds = std::atoi(argv[++i]);
            if (options.TimeLimitSeconds <= 0)
                return std::nullopt;
        } else if (arg == "--dht" && i + 1 < argc) {
            options.Dht = ParseEndpoint(argv[++i]);
            if (!options.Dht || options.Dht->Port == 0)
                return std::nullopt;
        } else if (arg == "--seed") {
            options.Seed = true;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() < 2)
        return std::nullopt;
    options.Torrent = positional[0];
    options.SaveDir = positional[1];
    for (std::size_t i = 2; i < positional.size(); ++i) {
        auto endpoint = ParseEndpoint(positional[i]);
        if (!endpoint || endpoint->Port == 0)
            return std::nullopt;
        options.Peers.push_back(*endpoint);
    }
    return options;
}

// Wakes the waiting main thread whenever the torrent changes state (the end
// of the hash check) and once every piece has passed; the events come from
// the engine's event strand. Not woken per piece: that would compete with the
// hashing it measures.
class Progress {
public:
    void Notify() {
        {
            std::lock_guard lock(mutex_);
            ++changes_;
        }
        changed_.notify_all();
    }

    // Waits until done() holds or the deadline passes; false at the deadline.
    template <typename Done> bool WaitUntil(Clock::time_point deadline, Done done) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto seen = changes_;
            lock.unlock();
            if (done())
                return true;
            lock.lock();
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; }))
                return false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
};

int Run(const Options& options) {
    const auto torrent = Common::Torrent::Load(std::filesystem::absolute(options.Torrent).string());
    const auto saveDir = std::filesystem::absolute(options.SaveDir).string();

    auto settings =
        std::make_shared<Client::EngineSettings>(saveDir, options.Listen ? options.Listen->Port : 0);
    if (options.Listen)
        settings->SetListenAddress(Platform::IPAddress::Parse(options.Listen->Host));
    auto engine = Client::ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());
    auto manager =
        Client::TorrentManager::Create(torrent, saveDir, std::make_shared<Client::TorrentSettings>());

    // Shared with the handlers: an event may still be on its way after Run returns.
    auto progressHolder = std::make_shared<Progress>();
    auto& progress = *progressHolder;
    manager->TorrentStateChanged.Subscribe(
        [progressHolder](const Client::TorrentStateChangedEventArgs&) { progressHolder->Notify(); });
    // The download ends when its last piece passes the hash check, not at the
    // tick that then reports Seeding: woken once the passes add up.
    auto passes = std::make_shared<std::atomic<int>>(0);
    manager->PieceHashed.Subscribe([progressHolder, passes, count = torrent->Pieces().Count()](
                                       const Client::PieceHashedEventArgs& args) {
        if (args.HashPassed() && passes->fetch_add(1) + 1 >= count)
            progressHolder->Notify();
    });

    engine->Register(manager);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(options.TimeLimitSeconds);
    manager->Start();

    auto checked = [&] {
        const auto state = manager->State();
        return state != TorrentState::Hashing && state != TorrentState::Stopped;
    };
    auto verified = [&] {
        return Client::ClientEngine::MainLoop().QueueWaitJob(
            [&] { return manager->Bitfield()->TrueCount(); });
    };
    const int pieces = torrent->Pieces().Count();
    auto failure = [&] {
        const auto error = Client::ClientEngine::MainLoop().QueueWaitJob([&] { return manager->Error(); });
        return error ? Reason(error->Exception()) : std::string("unknown");
    };

    std::shared_ptr<Dht::DhtEngine> dht;
    if (options.Dht) {
        // The DHT takes the port the engine's listener has bound, for UDP.
        const auto& listener = engine->Listener();
        const auto listening = listener ? listener->EndPoint() : Platform::IPEndPoint();
        auto dhtListener = std::make_shared<Dht::DhtListener>(listening);
        dht = Dht::DhtEngine::Create(dhtListener);
        dht->SetBootstrapRouters({options.Dht->Host + ":" + std::to_string(options.Dht->Port)});
        engine->RegisterDht(dht);
        dht->Start(std::nullopt);
    }

    int result = 0;
    if (!progress.WaitUntil(deadline, checked)) {
        std::fprintf(stderr, "fetch: the hash check did not end within the time limit\n");
        result = ExitTimeLimit;
    } else if (manager->State() == TorrentState::Error) {
        std::fprintf(stderr, "fetch: the torrent failed: %s\n", failure().c_str());
        result = ExitFailure;
    } else if (options.Peers.empty() && !(options.Dht && !options.Seed)) {
        const int have = verified();
        if (have != pieces) {
            std::printf("missing %d\n", pieces - have);
            result = ExitMissing;
        } else if (options.Seed) {
            const auto& listener = engine->Listener();
            std::printf("ready %d\n", listener ? listener->EndPoint().Port : 0);
            std::fflush(stdout);
            std::this_thread::sleep_until(deadline);
        }
    } else {
        Client::ClientEngine::MainLoop().QueueWaitTask([&] {
            if (options.Peers.empty())
                return;
            std::vector<std::shared_ptr<Client::Peer>> peers;
            for (const auto& peer : options.Peers)
                peers.push_back(std::make_shared<Client::Peer>(
                    "", Platform::Uri::Parse("tcp://" + peer.Host + ":" + std::to_string(peer.Port))));
            manager->AddPeers(peers);
        });
        if (!progress.WaitUntil(
                deadline, [&] { return verified() == pieces || manager->State() == TorrentState::Error; })) {
            std::printf("missing %d\n", pieces - verified());
            result = ExitTimeLimit;
        } else if (manager->State() == TorrentState::Error) {
            std::fprintf(stderr, "fetch: the torrent failed: %s\n", failure().c_str());
            result = ExitFailure;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    manager->StopAndWait();
    engine->Unregister(manager);
    engine->Dispose();
    if (dht)
        dht->Stop();

    if (result == 0)
        std::printf("complete %.3f %lld\n", seconds, static_cast<long long>(torrent->Size()));
    std::fflush(stdout);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = ParseArguments(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [--listen HOST:PORT] [--time-limit SECONDS] [--seed] [--dht HOST:PORT] "
                     "TORRENT SAVE_DIR "
                     "[HOST:PORT ...]\n",
                     argv[0]);
        return ExitUsage;
    }
    try {
        return Run(*options);
    } catch (...) {
        std::fprintf(stderr, "fetch: %s\n", Reason(std::current_exception()).c_str());
        return ExitFailure;
    }
}
