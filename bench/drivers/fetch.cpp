// fetch: gets one torrent with the engine, for benchmarks and end-to-end tests.
//     fetch [--listen HOST:PORT] [--time-limit SECONDS] [--seed [--initial-seeding]] [--dht HOST:PORT]
//           [--resume FILE] [--download-limit BYTES] [--local-discovery] [--check-only]
//           [--trace-requests SECONDS]
//           TORRENT|MAGNET_URI SAVE_DIR [HOST:PORT ...]
// The data lies where other clients put it: SAVE_DIR/NAME for a multi-file
// torrent, SAVE_DIR/FILE for a one-file torrent. The engine runs with its
// settings' defaults and listens on an ephemeral port unless told otherwise.
//
// Without peers, a torrent with announce URLs finds its peers through its
// trackers (and, with --local-discovery, on the local network: off by
// default); one without (or with --check-only) is checked against what is on
// disk: exit 0 when every piece is there, 3 when some are missing ("missing
// COUNT" on stdout); a torrent with web seeds ("url-list") is downloaded from
// them instead. With peers it dials them. Either way it exits 0 once
// every piece is there. The last line on success
// is "complete SECONDS BYTES": the time from the start to the last verified
// piece, and the torrent's size; "peer SECONDS" comes before it when the
// first peer connected, that long after the start. Exit codes: 1 a failure (reason on stderr),
// 2 bad usage, 3 pieces missing, 4 the time limit passed. With --seed and no
// peers, a complete torrent is seeded until the time limit (or a signal):
// "ready PORT" on stdout says the engine listens on PORT; it announces to
// the torrent's trackers, so clients that find peers only there can leech;
// --initial-seeding seeds it in initial seeding mode (super-seeding).
//
// A magnet link takes peers (or trackers in the link, --dht or
// --local-discovery to find them): its metadata is fetched from them first
// and the .torrent written to SAVE_DIR/INFOHASH.torrent (the manager's torrent
// save path; INFOHASH in upper-case hex), announced by "metadata SECONDS"
// (from the start), before the download goes on as for a .torrent. --resume,
// --check-only and --seed need a .torrent.
//
// --dht HOST:PORT turns the DHT on, on the engine's address and port (UDP),
// bootstrapped from that node alone: the torrent's peers are then looked up
// there (a download without peers given waits for them), and a seed
// announces itself. Without it no DHT runs, and no public router is asked.
//
// --resume FILE keeps a fast-resume record there: read at the start (the hash
// check is then skipped), written again each time a downloaded piece passes,
// before "verified INDEX" reports it, and replaced atomically, so a process
// killed at any moment leaves a record that names every piece it reported.
// After the check (or the record) "have COUNT HEX" gives the pieces there,
// packed as in the record. --download-limit caps the engine's download rate.
//
// --trace-requests INTERVAL prints, every INTERVAL seconds while downloading,
// "requests SECONDS OUTSTANDING PEERS DEPTH": our requests out at every
// connected peer, the number of peers, and the pipeline depth they may fill,
// SECONDS from the start.
#include "bench/drivers/DriverSupport.hpp"
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"
#include "nat/LocalPeerListener.hpp"
#include "nat/LocalPeerManager.hpp"
#include "platform/IPAddress.hpp"
#include "platform/Uri.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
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
    bool InitialSeeding = false;
    std::string Resume;
    int DownloadLimit = 0;
    bool LocalDiscovery = false;
    bool CheckOnly = false;
    double TraceInterval = 0; // seconds; 0: no trace
};

bool IsMagnet(std::string_view text) {
    return text.starts_with("magnet:");
}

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
        } else if (arg == "--resume" && i + 1 < argc) {
            options.Resume = argv[++i];
        } else if (arg == "--download-limit" && i + 1 < argc) {
            options.DownloadLimit = std::atoi(argv[++i]);
            if (options.DownloadLimit <= 0)
                return std::nullopt;
        } else if (arg == "--seed") {
            options.Seed = true;
        } else if (arg == "--initial-seeding") {
            options.InitialSeeding = true;
        } else if (arg == "--local-discovery") {
            options.LocalDiscovery = true;
        } else if (arg == "--check-only") {
            options.CheckOnly = true;
        } else if (arg == "--trace-requests" && i + 1 < argc) {
            options.TraceInterval = std::atof(argv[++i]);
            if (options.TraceInterval < 0.01)
                return std::nullopt;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() < 2 || (options.InitialSeeding && !options.Seed))
        return std::nullopt;
    if (IsMagnet(positional[0]) && (options.Seed || options.CheckOnly || !options.Resume.empty()))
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

// Replaces path with bytes so that a reader finds either the old record or
// the new one, whole, whenever the process dies.
void WriteAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    const auto temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + temporary);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write " + temporary);
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fdatasync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced)
        throw std::system_error(error, std::generic_category(), "cannot sync " + temporary);
    std::filesystem::rename(temporary, path);
}

// The stored record, when there is a usable one for this torrent; the reason
// on stderr when there is one that is not.
std::optional<Common::FastResume> ReadResume(const std::filesystem::path& path,
                                             const Common::Torrent& torrent) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    // A record of this torrent is its packed bits and some 90 bytes of keys.
    const auto largest = static_cast<std::uintmax_t>((torrent.Pieces().Count() + 7) / 8 + 256);
    if (size > largest) {
        std::fprintf(stderr,
                     "fetch: %s is no record of this torrent (%ju bytes); checking the data instead\n",
                     path.c_str(), size);
        return std::nullopt;
    }
    try {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        auto dictionary = BEncoding::BEncodedValue::Decode<BEncoding::BEncodedDictionary>(bytes);
        Common::FastResume record(*dictionary, torrent.Pieces().Count());
        if (record.InfoHash() != torrent.InfoHash())
            throw std::runtime_error("it belongs to another torrent");
        return record;
    } catch (...) {
        std::fprintf(stderr, "fetch: the record in %s is not usable (%s); checking the data instead\n",
                     path.c_str(), Reason(std::current_exception()).c_str());
        return std::nullopt;
    }
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += Digits[byte >> 4];
        text += Digits[byte & 15];
    }
    return text;
}

// Keeps the record of --resume: written when the download starts and again
// for each downloaded piece that it does not name yet, before the piece is
// reported. Runs on the engine's event strand, in the order of the events.
class ResumeKeeper {
public:
    ResumeKeeper(std::filesystem::path path, std::weak_ptr<Client::TorrentManager> manager)
        : path_(std::move(path)), manager_(std::move(manager)) {}

    // The pieces there now came from the check or the record, not from peers.
    void DownloadStarted() {
        if (auto saved = Save()) {
            std::lock_guard lock(mutex_);
            if (!atStart_)
                atStart_ = saved;
        }
    }

    void PiecePassed(int index) {
        bool needsSaving = false;
        {
            std::lock_guard lock(mutex_);
            if (!atStart_ || atStart_->Get(index))
                return; // the check, not a download
            needsSaving = !saved_ || !saved_->Get(index);
        }
        // One save may cover several pieces that passed meanwhile.
        if (needsSaving && !Save())
            return;
        std::printf("verified %d\n", index);
        std::fflush(stdout);
    }

private:
    std::optional<Common::BitField> Save() {
        auto manager = manager_.lock();
        if (!manager)
            return std::nullopt;
        try {
            const auto record = manager->SaveFastResume();
            WriteAtomically(path_, record.Encode().Encode());
            std::lock_guard lock(mutex_);
            saved_ = record.Bitfield();
            return saved_;
        } catch (...) {
            std::fprintf(stderr, "fetch: cannot save the resume record: %s\n",
                         Reason(std::current_exception()).c_str());
            return std::nullopt;
        }
    }

    std::filesystem::path path_;
    std::weak_ptr<Client::TorrentManager> manager_;
    std::mutex mutex_;
    std::optional<Common::BitField> atStart_; // what the download started from
    std::optional<Common::BitField> saved_;   // what the record on disk names
};

// --trace-requests: a sample of the request pipelines every interval, taken
// on the engine loop, until destroyed.
class RequestTracer {
public:
    RequestTracer(std::shared_ptr<Client::TorrentManager> manager, Clock::time_point started, double interval)
        : thread_([manager = std::move(manager), started, interval](std::stop_token stop) {
              const auto step =
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
              std::mutex mutex;
              std::condition_variable_any wake;
              for (auto next = Clock::now() + step;; next += step) {
                  {
                      std::unique_lock lock(mutex);
                      wake.wait_until(lock, stop, next, [] { return false; });
                      if (stop.stop_requested())
                          return;
                  }
                  struct Sample {
                      int Outstanding = 0, Depth = 0, Peers = 0;
                  };
                  const auto sample = Client::ClientEngine::MainLoop().QueueWaitJob([&] {
                      Sample s;
                      for (const auto& id : manager->Peers().ConnectedPeers) {
                          s.Outstanding += id->AmRequestingPiecesCount;
                          s.Depth += id->MaxPendingRequests();
                          ++s.Peers;
                      }
                      return s;
                  });
                  std::printf("requests %.2f %d %d %d\n",
                              std::chrono::duration<double>(Clock::now() - started).count(),
                              sample.Outstanding, sample.Peers, sample.Depth);
                  std::fflush(stdout);
              }
          }) {}

private:
    std::jthread thread_;
};

int Run(const Options& options) {
    const bool magnet = IsMagnet(options.Torrent);
    const auto saveDir = std::filesystem::absolute(options.SaveDir).string();

    auto settings =
        std::make_shared<Client::EngineSettings>(saveDir, options.Listen ? options.Listen->Port : 0);
    if (options.Listen)
        settings->SetListenAddress(Platform::IPAddress::Parse(options.Listen->Host));
    if (options.DownloadLimit > 0)
        settings->SetGlobalMaxDownloadSpeed(options.DownloadLimit);
    auto torrentSettings = std::make_shared<Client::TorrentSettings>();
    torrentSettings->InitialSeedingEnabled.store(options.InitialSeeding);

    // A magnet link's torrent is known once its metadata has arrived.
    std::shared_ptr<Common::Torrent> torrent;
    std::shared_ptr<Client::TorrentManager> manager;
    if (magnet) {
        const Common::MagnetLink link(options.Torrent);
        if (!link.InfoHash())
            throw Platform::ArgumentException("the magnet link has no info hash", "uri");
        if (options.Peers.empty() && link.TrackerUrls().empty() && !options.Dht && !options.LocalDiscovery)
            throw Platform::ArgumentException("a magnet link needs peers to fetch its metadata from",
                                              "peers");
        std::filesystem::create_directories(saveDir);
        const auto torrentSave = std::filesystem::path(saveDir) / (link.InfoHash()->ToHex() + ".torrent");
        manager = Client::TorrentManager::Create(link, saveDir, torrentSettings, torrentSave.string());
    } else {
        torrent = Common::Torrent::Load(std::filesystem::absolute(options.Torrent).string());
        manager = Client::TorrentManager::Create(torrent, saveDir, torrentSettings);
    }
    auto engine = Client::ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());
    if (options.LocalDiscovery)
        engine->RegisterLocalPeerDiscovery(std::make_shared<NAT::LocalPeerListener>(engine),
                                           std::make_shared<NAT::LocalPeerManager>());

    // Shared with the handlers: an event may still be on its way after Run returns.
    auto progressHolder = std::make_shared<Progress>();
    auto& progress = *progressHolder;
    std::shared_ptr<ResumeKeeper> keeper;
    if (!options.Resume.empty())
        keeper = std::make_shared<ResumeKeeper>(std::filesystem::absolute(options.Resume), manager);
    manager->TorrentStateChanged.Subscribe(
        [progressHolder, keeper](const Client::TorrentStateChangedEventArgs& args) {
            if (keeper &&
                (args.NewState() == TorrentState::Downloading || args.NewState() == TorrentState::Seeding))
                keeper->DownloadStarted();
            progressHolder->Notify();
        });
    // The download ends when its last piece passes the hash check, not at the
    // tick that then reports Seeding: woken once the passes add up. A magnet
    // link's count is known with its metadata.
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto pieceCount = std::make_shared<std::atomic<int>>(torrent ? torrent->Pieces().Count()
                                                                 : std::numeric_limits<int>::max());
    manager->PieceHashed.Subscribe(
        [progressHolder, passes, keeper, pieceCount](const Client::PieceHashedEventArgs& args) {
            if (keeper && args.HashPassed())
                keeper->PiecePassed(args.PieceIndex());
            if (args.HashPassed() && passes->fetch_add(1) + 1 >= pieceCount->load())
                progressHolder->Notify();
        });

    // "peer SECONDS" once, when the first connection is up: how long finding
    // a peer (through a tracker, say) took from the start.
    auto startedAt = std::make_shared<std::atomic<std::int64_t>>(0);
    auto firstPeer = std::make_shared<std::atomic<bool>>(false);
    manager->PeerConnected.Subscribe([startedAt, firstPeer](const Client::PeerConnectionEventArgs&) {
        if (firstPeer->exchange(true))
            return;
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        std::printf("peer %.3f\n", static_cast<double>(now.count() - startedAt->load()) / 1e9);
        std::fflush(stdout);
    });
    auto metadataAt = std::make_shared<std::atomic<double>>(-1.0);
    manager->MetadataReceived.Subscribe([progressHolder, metadataAt, startedAt] {
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        metadataAt->store(static_cast<double>(now.count() - startedAt->load()) / 1e9);
        progressHolder->Notify();
    });

    // The first tick of the download takes the web seeds off the torrent.
    const bool webSeeds = torrent && !torrent->WebSeedUrls().empty();
    engine->Register(manager);
    if (!options.Resume.empty()) {
        if (auto record = ReadResume(std::filesystem::absolute(options.Resume), *torrent)) {
            manager->LoadFastResume(*record);
            std::printf("resumed %d\n", record->Bitfield().TrueCount());
            std::fflush(stdout);
        }
    }
    const auto started = Clock::now();
    startedAt->store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
    const auto deadline = started + std::chrono::seconds(options.TimeLimitSeconds);
    manager->Start();

    auto addPeers = [&] {
        Client::ClientEngine::MainLoop().QueueWaitTask([&] {
            if (options.Peers.empty())
                return;
            std::vector<std::shared_ptr<Client::Peer>> peers;
            for (const auto& peer : options.Peers) {
                // An IPv6 address goes back into the brackets it came in.
                const auto host =
                    peer.Host.find(':') != std::string::npos ? "[" + peer.Host + "]" : peer.Host;
                peers.push_back(std::make_shared<Client::Peer>(
                    "", Platform::Uri::Parse("tcp://" + host + ":" + std::to_string(peer.Port))));
            }
            manager->AddPeers(peers);
        });
    };
    auto checked = [&] {
        const auto state = manager->State();
        return state != TorrentState::Hashing && state != TorrentState::Stopped &&
               state != TorrentState::Metadata;
    };
    auto verified = [&] {
        return Client::ClientEngine::MainLoop().QueueWaitJob(
            [&] { return manager->Bitfield()->TrueCount(); });
    };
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
    if (magnet) {
        addPeers();
        const bool arrived = progress.WaitUntil(
            deadline, [&] { return metadataAt->load() >= 0 || manager->State() == TorrentState::Error; });
        if (!arrived) {
            std::fprintf(stderr, "fetch: the metadata did not arrive within the time limit\n");
            result = ExitTimeLimit;
        } else if (manager->State() == TorrentState::Error) {
            std::fprintf(stderr, "fetch: the torrent failed: %s\n", failure().c_str());
            result = ExitFailure;
        } else {
            std::printf("metadata %.3f\n", metadataAt->load());
            std::fflush(stdout);
            torrent = Client::ClientEngine::MainLoop().QueueWaitJob([&] { return manager->Torrent(); });
            pieceCount->store(torrent->Pieces().Count());
        }
    }

    const int pieces = torrent ? torrent->Pieces().Count() : 0;
    // Without given peers, the trackers, the DHT, local discovery and the web
    // seeds find them.
    const bool discovers =
        torrent && (!torrent->AnnounceTiers().Empty() || webSeeds || options.LocalDiscovery || options.Dht);
    const bool checkEnded = result != 0 || progress.WaitUntil(deadline, checked);
    if (result == 0 && checkEnded && !options.Resume.empty() && manager->State() != TorrentState::Error) {
        const auto bits =
            Client::ClientEngine::MainLoop().QueueWaitJob([&] { return manager->Bitfield()->ToByteArray(); });
        std::printf("have %d %s\n", verified(), Hex(bits).c_str());
        std::fflush(stdout);
    }
    if (result != 0) {
        // The metadata never came.
    } else if (!checkEnded) {
        std::fprintf(stderr, "fetch: the hash check did not end within the time limit\n");
        result = ExitTimeLimit;
    } else if (manager->State() == TorrentState::Error) {
        std::fprintf(stderr, "fetch: the torrent failed: %s\n", failure().c_str());
        result = ExitFailure;
    } else if (options.Peers.empty() && (options.CheckOnly || options.Seed || !discovers)) {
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
        // Peers come from the trackers, the local network and the web seeds,
        // or are given (a magnet link's again: the switch from the metadata
        // closed every connection).
        addPeers();
        std::optional<RequestTracer> tracer;
        if (options.TraceInterval > 0)
            tracer.emplace(manager, started, options.TraceInterval);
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
                     "usage: %s [--listen HOST:PORT] [--time-limit SECONDS] [--seed [--initial-seeding]]\n"
                     "       [--dht HOST:PORT] [--resume FILE] [--download-limit BYTES] [--local-discovery]\n"
                     "       [--check-only] [--trace-requests SECONDS] TORRENT SAVE_DIR [HOST:PORT ...]\n"
                     "       %s [options] MAGNET_URI SAVE_DIR [HOST:PORT ...] (no --seed, --check-only, "
                     "--resume)\n",
                     argv[0], argv[0]);
        return ExitUsage;
    }
    try {
        return Run(*options);
    } catch (...) {
        std::fprintf(stderr, "fetch: %s\n", Reason(std::current_exception()).c_str());
        return ExitFailure;
    }
}
