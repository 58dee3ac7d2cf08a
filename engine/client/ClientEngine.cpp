/*
 * Runs a set of torrents behind one peer listener, one DHT and shared rate limits. Calls that
 * change the torrent list or swap a neighbour are queued on the engine loop and waited for, so
 * this state needs no lock of its own. Two timers on that loop drive the torrents and refill the
 * global limiters. Setup happens in two steps, because the callbacks it hands out need weak
 * references to an engine that a shared_ptr already owns. Disposal sets a flag that ends both
 * timers and makes later calls such as Start or Register throw.
 */
#include "engine/client/ClientEngine.hpp"

#include "engine/client/ConnectionManager.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/ILocalPeerManager.hpp"
#include "engine/client/ListenManager.hpp"
#include "engine/client/NullDhtEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/connections/SocketListener.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/disk/PieceWriter.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/rates/DiskWriterLimiter.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/LogFailure.hpp"
#include "platform/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>

namespace Kelvane::Client {

namespace {

constexpr auto TickInterval = std::chrono::milliseconds(500);
constexpr auto LimiterInterval = std::chrono::seconds(1);
// Timed-out block requests are swept every fourth tick (2 s).
constexpr int RequestTimeoutSweepTicks = 4;

// Limiters take 32-bit rates; a sum above that is as good as unlimited.
int ClampRate(std::int64_t rate) {
    // The clamp works in 64 bits, before the cast, which could otherwise turn a large sum
    // negative: 3,000,000,000 becomes 2,147,483,647, and -5 becomes 0.
    return static_cast<int>(std::clamp<std::int64_t>(rate, 0, std::numeric_limits<int>::max()));
}

} // namespace

// ---- Statics ----------------------------------------------------------------

Kelvane::Client::MainLoop& ClientEngine::MainLoop() {
    return Kelvane::Client::MainLoop::EngineLoop();
}

const std::shared_ptr<Kelvane::Client::BufferManager>& ClientEngine::BufferManager() {
    return Kelvane::Client::BufferManager::Shared();
}

std::string ClientEngine::GeneratePeerId() {
    // One generator serves all callers in the process, and a std::mt19937 must not be advanced by
    // two threads at once, hence the lock around the draws.
    static std::mutex randomLock;
    static std::mt19937 random{std::random_device{}()};
    std::string id = ClientIdentity::ClientPrefix();
    std::lock_guard lock(randomLock);
    // Digits 0 to 8: the peer ids other clients know this client by were
    // always drawn that way.
    std::uniform_int_distribution<int> digit(0, 8);
    // A peer id is 20 bytes long in the BitTorrent protocol, so the digits fill whatever the
    // prefix leaves: a prefix of 8 characters would get 12 digits.
    while (id.size() < 20)
        id.push_back(static_cast<char>('0' + digit(random)));
    return id;
}

// ---- Construction -----------------------------------------------------------

std::shared_ptr<ClientEngine> ClientEngine::Create(std::shared_ptr<EngineSettings> settings,
                                                   std::shared_ptr<PieceWriter> writer) {
    // Checked here as well as in the overload below, since the settings are dereferenced before
    // that one is reached. A null writer is left for it to reject.
    if (!settings)
        throw Platform::ArgumentNullException("settings");
    // Port 0 means that no port is chosen yet; Initialise replaces it with the one from the
    // settings. The listener is built in its own statement because the next one moves the settings
    // pointer away.
    auto listener =
        std::make_shared<Connections::SocketListener>(Platform::IPEndPoint(settings->ListenAddress(), 0));
    return Create(std::move(settings), std::move(listener), std::move(writer));
}

std::shared_ptr<ClientEngine> ClientEngine::Create(std::shared_ptr<EngineSettings> settings,
                                                   std::shared_ptr<Connections::PeerListener> listener,
                                                   std::shared_ptr<PieceWriter> writer) {
    if (!settings)
        throw Platform::ArgumentNullException("settings");
    if (!listener)
        throw Platform::ArgumentNullException("listener");
    if (!writer)
        throw Platform::ArgumentNullException("writer");
    // The shared_ptr must own the engine before Initialise runs: inside the constructor
    // weak_from_this would still be empty, and the timers would find no engine at their first run.
    std::shared_ptr<ClientEngine> engine(new ClientEngine(std::move(settings), std::move(listener)));
    engine->Initialise(std::move(writer));
    return engine;
}

ClientEngine::ClientEngine(std::shared_ptr<EngineSettings> settings,
                           std::shared_ptr<Connections::PeerListener> listener)
    : settings_(std::move(settings)), listener_(std::move(listener)) {}

ClientEngine::~ClientEngine() = default;

void ClientEngine::Initialise(std::shared_ptr<PieceWriter> writer) {
    std::weak_ptr<ClientEngine> weak = weak_from_this();

    connectionManager_ = std::make_shared<Kelvane::Client::ConnectionManager>(weak);
    // Passing null installs a NullDhtEngine, so dhtEngine_ is set from here on and Register and
    // Dispose can use it without a null check.
    RegisterDht(nullptr);
    // Copied before the pointer is moved into the disk manager, because CheckFileExists asks the
    // writer directly.
    writer_ = writer;
    diskManager_ = std::make_shared<Kelvane::Client::DiskManager>(
        weak, std::move(writer),
        [](const Kelvane::Client::DiskManager::Target& target, Reason reason, std::exception_ptr failure) {
            // The target refers to its torrent weakly, so a disk failure that arrives after the
            // torrent is gone is dropped. The run is passed along with the failure for SetError to
            // use.
            if (auto manager = target.Manager.lock())
                TorrentManager::SetError(manager, reason, std::move(failure), target.Run);
        });
    diskManager_->SetHashThreads(settings_->HashThreads.load());
    listenManager_ = std::make_shared<Kelvane::Client::ListenManager>(weak);

    // The timer holds the engine weakly, so it does not keep it alive. Once the engine is gone or
    // disposed the callback returns false, which ends the timer.
    Kelvane::Client::MainLoop::EngineLoop().QueueTimeout(TickInterval, [weak] {
        auto engine = weak.lock();
        return engine && engine->EngineTimer();
    });

    globalDownloadLimiter_ = std::make_shared<RateLimiter>();
    globalUploadLimiter_ = std::make_shared<RateLimiter>();
    // A limit set before the engine exists holds from the first byte, not from
    // the first tick of the limiter timer a second later.
    globalDownloadLimiter_->UpdateChunks(settings_->GlobalMaxDownloadSpeed(), 0);
    globalUploadLimiter_->UpdateChunks(settings_->GlobalMaxUploadSpeed(), 0);
    std::weak_ptr<Kelvane::Client::DiskManager> disk = diskManager_;
    // Reads the full disk queue held back are retried as soon as it has room.
    auto diskLimiter = std::make_shared<DiskWriterLimiter>(
        [disk]() -> std::size_t {
            // Weak as well, since the limiter sits in groups that are also handed to torrents and
            // may outlive the disk manager; with none left the queue counts as empty.
            auto manager = disk.lock();
            return manager ? manager->QueuedWrites() : 0;
        },
        [] { Connections::NetworkIO::ProcessQueues(); });
    // Downloads are held back by the disk queue as well as by the global rate, uploads by the
    // global rate alone. Register adds these two groups to the limiters of each torrent.
    downloadLimiter_ = std::make_shared<RateLimiterGroup>(
        std::initializer_list<std::shared_ptr<IRateLimiter>>{diskLimiter, globalDownloadLimiter_});
    uploadLimiter_ = std::make_shared<RateLimiterGroup>(
        std::initializer_list<std::shared_ptr<IRateLimiter>>{globalUploadLimiter_});
    Kelvane::Client::MainLoop::EngineLoop().QueueTimeout(LimiterInterval, [weak] {
        auto engine = weak.lock();
        return engine && engine->LimiterTimer();
    });

    peerId_ = GeneratePeerId();

    listenManager_->Register(listener_);

    auto endpoint = listener_->EndPoint();
    // A listener that came with its own port keeps it: with 6881 in the settings, one on port 0
    // moves to 6881 and one on 7000 stays there. If it was already listening, it is restarted on
    // the new endpoint.
    if (endpoint.Port == 0) {
        listener_->ChangeEndpoint(Platform::IPEndPoint(endpoint.Address, settings_->ListenPort()));
        if (listener_->Status() == Connections::ListenerStatus::Listening) {
            listener_->Stop();
            listener_->Start();
        }
    }
}

void ClientEngine::ThrowIfDisposed() const {
    if (disposed_.load())
        throw Platform::ObjectDisposedException("ClientEngine");
}

// ---- Operations ---------------------------------------------------------------

void ClientEngine::Start() {
    ThrowIfDisposed();
    auto self = shared_from_this();
    // The task holds a strong reference, so the engine outlives it. Starting twice does no harm: a
    // listener that already runs is left alone.
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self] {
        self->isRunning_.store(true);
        if (self->listener_->Status() == Connections::ListenerStatus::NotListening)
            self->listener_->Start();
    });
}

void ClientEngine::Stop() {
    ThrowIfDisposed();
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self] {
        // Stopping takes effect once each torrent is in the Stopped state; one that is Stopping or
        // in Error still counts as running. With two torrents stopped and a third seeding, the
        // engine keeps ticking and listening, and Stop has to be called again after the third has
        // stopped.
        const bool anyRunning =
            std::any_of(self->torrents_.begin(), self->torrents_.end(),
                        [](const auto& r) { return r.manager->State() != Common::TorrentState::Stopped; });
        self->isRunning_.store(anyRunning);
        if (!anyRunning)
            self->listener_->Stop();
    });
}

void ClientEngine::Register(const std::shared_ptr<TorrentManager>& manager) {
    ThrowIfDisposed();
    if (!manager)
        throw Platform::ArgumentNullException("manager");
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self, manager] {
        // Both checks run in the same loop task as the insertion, so two threads registering the
        // same torrent cannot both pass. They also come before the first change, so a refused
        // manager is left as it was.
        if (manager->Engine())
            throw Common::TorrentException("This manager has already been registered");
        // A manager that has no torrent yet, as with a magnet link, skips this check, so equal
        // info hashes can occur in the list.
        if (manager->Torrent() && self->ContainsOnLoop(*manager->Torrent()))
            throw Common::TorrentException("A manager for this torrent has already been registered");

        std::weak_ptr<ClientEngine> weak = self;
        Registration registration{manager, 0};
        // The subscription's token is kept beside the manager so that Unregister can take it back.
        // The handler holds the engine weakly, as the manager may outlive it.
        registration.pieceHashed = manager->PieceHashed.Subscribe([weak](const PieceHashedEventArgs& args) {
            if (auto engine = weak.lock())
                engine->OnPieceHashed(args);
        });
        self->torrents_.push_back(std::move(registration));
        manager->SetEngine(self);
        // Joins the engine's shared limits to the torrent's own. Unregister must remove these same
        // two group objects, or the torrent would stay bound to this engine's limits.
        manager->DownloadLimiter()->Add(self->downloadLimiter_);
        manager->UploadLimiter()->Add(self->uploadLimiter_);

        const auto& torrent = manager->Torrent();
        // The nodes serve to bootstrap the DHT, so one that is already Ready is not given them.
        if (torrent && torrent->Nodes() && self->dhtEngine_->State() != DhtState::Ready) {
            try {
                self->dhtEngine_->Add(*torrent->Nodes());
            } catch (...) {
                // Bootstrap nodes are a hint; a torrent registers without them.
            }
        }
    });
    // Raised on the caller's thread after the loop task has finished, so a handler already finds
    // the torrent registered and does not run inside that task.
    TorrentRegistered.Raise(TorrentEventArgs(manager));
}

void ClientEngine::Unregister(const std::shared_ptr<TorrentManager>& manager) {
    ThrowIfDisposed();
    if (!manager)
        throw Platform::ArgumentNullException("manager");
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self, manager] {
        // Rejects a manager of another engine as well as one without an engine, before anything is
        // detached.
        if (manager->Engine().get() != self.get())
            throw Common::TorrentException("The manager has not been registered with this engine");
        if (manager->State() != Common::TorrentState::Stopped)
            throw Common::TorrentException("The manager must be stopped before it can be unregistered");

        // That very manager: two managers of one magnet link have equal info
        // hashes and may both be registered.
        auto& torrents = self->torrents_;
        auto it = std::find_if(torrents.begin(), torrents.end(),
                               [&](const Registration& r) { return r.manager == manager; });
        if (it != torrents.end()) {
            // The token lives in the list entry, so it has to be used before the erase invalidates
            // the iterator.
            manager->PieceHashed.Unsubscribe(it->pieceHashed);
            torrents.erase(it);
        }
        manager->SetEngine(nullptr);
        manager->DownloadLimiter()->Remove(self->downloadLimiter_);
        manager->UploadLimiter()->Remove(self->uploadLimiter_);
        manager->LeaveDht();
    });
    TorrentUnregistered.Raise(TorrentEventArgs(manager));
}

bool ClientEngine::Contains(const std::shared_ptr<Common::Torrent>& torrent) const {
    ThrowIfDisposed();
    if (!torrent)
        return false;
    auto self = shared_from_this();
    return Kelvane::Client::MainLoop::EngineLoop().QueueWaitJob(
        [self, torrent] { return self->ContainsOnLoop(*torrent); });
}

bool ClientEngine::ContainsOnLoop(const Common::Torrent& torrent) const {
    // Compares info hashes, not objects, so another Torrent instance loaded from the same metainfo
    // counts as contained. The list is walked without a lock, which is why callers go through the
    // engine loop.
    return std::any_of(torrents_.begin(), torrents_.end(),
                       [&](const Registration& r) { return r.manager->InfoHash() == torrent.InfoHash(); });
}

void ClientEngine::RegisterDht(std::shared_ptr<IDhtEngine> dhtEngine) {
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self, dhtEngine = std::move(dhtEngine)]() mutable {
        auto installed = dhtEngine ? std::move(dhtEngine) : std::make_shared<NullDhtEngine>();
        // The new DHT takes its place before the old one is shut down, so dhtEngine_ does not
        // refer to a disposed one. The old pointer is null on the first call, from Initialise.
        auto old = std::exchange(self->dhtEngine_, installed);

        // Torrents that listen for peers keep listening, now to the new DHT.
        for (const auto& registration : self->torrents_)
            if (registration.manager->DhtRegistered())
                registration.manager->JoinDht(installed);

        if (old) {
            // Unsubscribed before Stop, so the state changes of its shutdown do not reach this
            // engine, and before the token is overwritten below.
            old->StateChanged().Unsubscribe(self->dhtStateChangedToken_);
            try {
                old->Stop();
                old->Dispose();
            } catch (...) {
                Platform::LogCurrentFailure("Disposing the replaced DHT failed: ");
            }
        }
        std::weak_ptr<ClientEngine> weakEngine = self;
        std::weak_ptr<IDhtEngine> weakDht = installed;
        // The handler is stored in the DHT's own event, so a strong reference to the DHT in it
        // would be a cycle that keeps it alive for good.
        self->dhtStateChangedToken_ = installed->StateChanged().Subscribe([weakEngine, weakDht] {
            if (auto engine = weakEngine.lock())
                engine->DhtEngineStateChanged(weakDht);
        });
    });
}

void ClientEngine::DhtEngineStateChanged(const std::weak_ptr<IDhtEngine>& source) {
    // The event may come from a thread other than the loop, so this part looks at the source alone
    // and leaves dhtEngine_ and the torrent list to the queued task.
    auto dht = source.lock();
    if (!dht || dht->State() != DhtState::Ready)
        return;
    std::weak_ptr<ClientEngine> weak = weak_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueTask([weak, source] {
        auto engine = weak.lock();
        auto dht = source.lock();
        // A DHT replaced meanwhile has nothing more to announce.
        if (!engine || !dht || engine->dhtEngine_ != dht || engine->Disposed())
            return;
        // Read when the task runs, so a port changed by ChangeListenEndpoint in the meantime is
        // the one announced.
        const int port = engine->listener_->EndPoint().Port;
        for (const auto& registration : engine->torrents_) {
            const auto& manager = registration.manager;
            // Only a started torrent takes peers: announcing a stopped or
            // paused one would send others to a torrent that refuses them.
            const auto state = manager->State();
            if (!manager->CanUseDht() || state == Common::TorrentState::Stopped ||
                state == Common::TorrentState::Stopping || state == Common::TorrentState::Paused ||
                state == Common::TorrentState::Error)
                continue;
            dht->Announce(manager->InfoHash(), port);
            dht->GetPeers(manager->InfoHash());
        }
    });
}

void ClientEngine::RegisterLocalPeerDiscovery(std::shared_ptr<Connections::Listener> listener,
                                              std::shared_ptr<ILocalPeerManager> manager) {
    ThrowIfDisposed();
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask(
        [self, listener = std::move(listener), manager = std::move(manager)]() mutable {
            // Both are swapped first and the old ones compared with the new, so registering the
            // same listener or manager again does not stop or dispose the one in use. A null
            // listener leaves local discovery without one.
            auto oldListener = std::exchange(self->localPeerListener_, std::move(listener));
            auto oldManager = std::exchange(self->localPeerManager_, std::move(manager));
            if (oldListener && oldListener != self->localPeerListener_ &&
                oldListener->Status() != Connections::ListenerStatus::NotListening)
                oldListener->Stop();
            if (oldManager && oldManager != self->localPeerManager_)
                oldManager->Dispose();
            auto& current = self->localPeerListener_;
            if (!current)
                return;
            // Where local discovery is not supported, a listener that was handed over already
            // running is stopped instead.
            if (SupportsLocalPeerDiscovery) {
                if (current->Status() == Connections::ListenerStatus::NotListening)
                    current->Start();
            } else if (current->Status() != Connections::ListenerStatus::NotListening) {
                current->Stop();
            }
        });
}

void ClientEngine::ChangeListenEndpoint(const Platform::IPEndPoint& endpoint) {
    ThrowIfDisposed();
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self, endpoint] {
        // The settings follow the listener, so both name the same port. A listener that is not
        // running takes the endpoint but is not started here.
        self->settings_->SetListenPort(endpoint.Port);
        self->listener_->ChangeEndpoint(endpoint);
        if (self->listener_->Status() == Connections::ListenerStatus::Listening) {
            self->listener_->Stop();
            self->listener_->Start();
        }
    });
}

void ClientEngine::Dispose() {
    // The exchange lets one caller through, even when several dispose at once; the others return
    // immediately, perhaps before the work is done. The flag is set before the task is queued, so
    // new calls are already refused while it waits.
    if (disposed_.exchange(true))
        return;
    auto self = shared_from_this();
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([self] {
        // Each step on its own: one neighbour failing to close must not keep
        // the others (above all the disk, whose waiters it releases) open.
        auto guarded = [](const char* what, auto&& step) {
            try {
                step();
            } catch (...) {
                Platform::LogCurrentFailure(what);
            }
        };
        guarded("The DHT failed at engine disposal: ", [&] {
            self->dhtEngine_->StateChanged().Unsubscribe(self->dhtStateChangedToken_);
            self->dhtEngine_->Dispose();
        });
        // Completes every queued disk request, so nobody waits on one for ever.
        guarded("The disk manager failed at engine disposal: ", [&] { self->diskManager_->Dispose(); });
        guarded("Local peer discovery failed at engine disposal: ", [&] {
            if (self->localPeerListener_ &&
                self->localPeerListener_->Status() != Connections::ListenerStatus::NotListening)
                self->localPeerListener_->Stop();
            if (self->localPeerManager_)
                self->localPeerManager_->Dispose();
        });
        // A disposed engine accepts no more peers: its port is given back.
        guarded("The peer listener failed at engine disposal: ", [&] {
            if (self->listener_->Status() != Connections::ListenerStatus::NotListening)
                self->listener_->Stop();
        });
    });
}

// ---- State ----------------------------------------------------------------------

std::vector<std::shared_ptr<TorrentManager>> ClientEngine::Torrents() const {
    auto self = shared_from_this();
    return Kelvane::Client::MainLoop::EngineLoop().QueueWaitJob([self] {
        // The result is a snapshot of strong references: the caller can walk it while torrents
        // come and go, though it may hold one that has since been unregistered.
        std::vector<std::shared_ptr<TorrentManager>> managers;
        managers.reserve(self->torrents_.size());
        for (const auto& registration : self->torrents_)
            managers.push_back(registration.manager);
        return managers;
    });
}

bool ClientEngine::AnyTorrent(const std::function<bool(TorrentManager&)>& test) const {
    // Unlike Torrents, this walks the live list without queueing or copying, so it has to be
    // called on the engine loop, and the test must not register or unregister a torrent during the
    // walk.
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    return std::any_of(torrents_.begin(), torrents_.end(),
                       [&](const Registration& registration) { return test(*registration.manager); });
}

bool ClientEngine::IsWriteBufferOverLimit() const {
    // Strictly greater: a queue of exactly MaxWriteQueue is not yet over the limit.
    return diskManager_->QueuedWrites() > static_cast<std::size_t>(MaxWriteQueue);
}

bool ClientEngine::CheckFileExists(const Common::TorrentFile& file) const {
    ThrowIfDisposed();
    // The writer is captured by value, the file by reference, which holds because the call waits
    // for the job. The lookup runs on the disk loop, where slow storage does not delay the engine
    // loop.
    auto writer = writer_;
    return Kelvane::Client::MainLoop::DiskIOLoop().QueueWaitJob(
        [writer, &file] { return writer->Exists(file); });
}

// ---- Timers ---------------------------------------------------------------------

bool ClientEngine::EngineTimer() {
    // An engine that is not running skips the work but keeps its timer, so ticks resume by
    // themselves after Start.
    if (isRunning_.load() && !disposed_.load()) {
        const auto started = std::chrono::steady_clock::now();
        try {
            Tick();
        } catch (...) {
            // The tick must go on next time: a timer that throws ends for good.
            Platform::LogCurrentFailure("Engine tick failed: ");
        }
        tickTime_.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                .count());
    }
    return !disposed_.load();
}

void ClientEngine::Tick() {
    // fetch_add returns the old value, so the first tick is number 1: the disk limits are
    // refreshed at 2, 4, 6 and the timeouts swept at 4, 8, 12.
    const int count = tickCount_.fetch_add(1) + 1;

    if (count % 2 == 0) {
        // Every second tick is once a second. Reading the settings again here is what lets changed
        // disk rates and hash threads take effect while the engine runs.
        diskManager_->WriteLimiter()->UpdateChunks(settings_->MaxWriteRate.load(), diskManager_->WriteRate());
        diskManager_->ReadLimiter()->UpdateChunks(settings_->MaxReadRate.load(), diskManager_->ReadRate());
        diskManager_->SetHashThreads(settings_->HashThreads.load());
    }

    try {
        // Caught on its own, so a failure to connect does not cost the torrents their tick.
        connectionManager_->TryConnect();
    } catch (...) {
        Platform::LogCurrentFailure("Connecting to peers failed: ");
    }

    // By index, the count read again each time: a mode's tick may change the
    // list. The sweep goes first, so the mode can hand the freed blocks out at
    // once. The speeds are summed in the same pass, each torrent's after its
    // own tick: with thousands of torrents a second walk over them cost as
    // much again in cache misses.
    const bool sweep = count % RequestTimeoutSweepTicks == 0;
    // Summed in 64 bits, as many fast torrents together can pass the 32-bit range; LimiterTimer
    // clamps the totals when it hands them to the limiters.
    std::int64_t down = 0;
    std::int64_t up = 0;
    // A stopped torrent's tick and sweep do nothing (only StoppedMode says
    // Stopped): neither is called, nor its manager held for them.
    const auto addSpeeds = [&](const TorrentManager& manager) {
        down += manager.Monitor()->DownloadSpeed();
        up += manager.Monitor()->UploadSpeed();
    };
    for (std::size_t i = 0; i < torrents_.size(); ++i) {
        if (torrents_[i].manager->State() == Common::TorrentState::Stopped) {
            addSpeeds(*torrents_[i].manager);
            continue;
        }
        const auto manager = torrents_[i].manager; // the tick may change the list
        // One try per torrent, so a failing one does not stop those after it. If its sweep throws,
        // its mode misses this tick, but its speeds are still added.
        try {
            if (sweep)
                manager->CancelTimedOutRequests();
            if (const auto& mode = manager->Mode())
                mode->Tick(count);
        } catch (...) {
            Platform::LogCurrentFailure("Torrent tick failed: ");
        }
        addSpeeds(*manager);
    }
    // Stored after the whole pass, so a reader on another thread sees the total of the last full
    // pass and not a partial sum.
    totalDownloadSpeed_.store(down);
    totalUploadSpeed_.store(up);

    // Posted to the thread pool so that a slow handler does not hold up the engine loop, and
    // skipped when nobody listens.
    if (!StatsUpdate.Empty()) {
        std::weak_ptr<ClientEngine> weak = weak_from_this();
        Platform::ThreadPool::Instance().PostEvent([weak] {
            if (auto engine = weak.lock())
                engine->StatsUpdate.Raise(EngineStatsEventArgs{});
        });
    }
}

bool ClientEngine::LimiterTimer() {
    if (disposed_.load())
        return false;
    // The global limiters only: the torrents' groups, which hold these too,
    // are refilled by their torrents with their own limits.
    globalDownloadLimiter_->UpdateChunks(settings_->GlobalMaxDownloadSpeed(),
                                         ClampRate(TotalDownloadSpeed()));
    // The measured speeds are the totals stored by the last tick, so they lag slightly behind the
    // actual traffic.
    globalUploadLimiter_->UpdateChunks(settings_->GlobalMaxUploadSpeed(), ClampRate(TotalUploadSpeed()));
    return true;
}

void ClientEngine::OnPieceHashed(const PieceHashedEventArgs& args) {
    const auto& manager = args.TorrentManager();
    // Nothing was written for a piece verified while hashing or stopped (a
    // hash check, a fast-resume record): there is nothing to flush.
    const auto state = manager ? manager->State() : Common::TorrentState::Stopped;
    // A null manager was mapped to Stopped above, so it returns here too and the flush below has a
    // manager to work with.
    if (state == Common::TorrentState::Hashing || state == Common::TorrentState::Stopped || disposed_.load())
        return;
    diskManager_->QueueFlush(manager, args.PieceIndex());
}

} // namespace Kelvane::Client
