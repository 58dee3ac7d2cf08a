// The one engine of the process. It owns what every torrent shares (the peer
// listener and listen manager, the connection manager, the disk manager, the
// DHT, local peer discovery, the global rate limiters and the client's peer
// id), keeps the registered TorrentManagers in registration order and drives
// them from a 500 ms tick on the "Client Engine Loop".
//
// Threads. Engine state lives on the engine loop (MainLoop()); the public
// operations run there and wait, so the app may call them from any thread
// (failures: TorrentException "Exception in mainloop" with the cause). The
// speed totals, IsWriteBufferOverLimit, IsRunning and Disposed may be read from
// any thread. Engine events are raised on the event strand; the registration
// events on the registering thread.
//
// Once a torrent has started, the engine keeps running (its tick and its
// listener) until it is disposed. Disposal does not stop the torrents.
#pragma once

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "platform/Event.hpp"
#include "platform/IPEndPoint.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kelvane::Common {
class Torrent;
class TorrentFile;
} // namespace Kelvane::Common
namespace Kelvane::Client::Connections {
class Listener;
class PeerListener;
} // namespace Kelvane::Client::Connections

namespace Kelvane::Client {

class BufferManager;
class ConnectionManager;
class DiskManager;
class EngineSettings;
class IDhtEngine;
class ILocalPeerManager;
class ListenManager;
class MainLoop;
class PieceWriter;
class RateLimiter;
class RateLimiterGroup;
class TorrentManager;

class ClientEngine : public std::enable_shared_from_this<ClientEngine> {
public:
    // Capabilities (ClientIdentity's, by their names here too).
    static constexpr bool SupportsInitialSeed = ClientIdentity::SupportsInitialSeed;
    static constexpr bool SupportsLocalPeerDiscovery = ClientIdentity::SupportsLocalPeerDiscovery;
    static constexpr bool SupportsExtended = ClientIdentity::SupportsExtended;
    static constexpr bool SupportsFastPeer = ClientIdentity::SupportsFastPeer;
    static constexpr bool SupportsEncryption = ClientIdentity::SupportsEncryption;
    static constexpr bool SupportsEndgame = ClientIdentity::SupportsEndgame;
    // Writes waiting on the disk above which IsWriteBufferOverLimit is true.
    static constexpr int MaxWriteQueue = 50;

    // The engine with a SocketListener on EngineSettings::ListenAddress and
    // ListenPort (not started: the first torrent start starts it).
    static std::shared_ptr<ClientEngine> Create(std::shared_ptr<EngineSettings> settings,
                                                std::shared_ptr<PieceWriter> writer);
    // The full form. Null arguments are ArgumentNullExceptions "settings",
    // "listener", "writer", in that order. A listener on port 0 is given
    // ListenPort, keeping its address.
    static std::shared_ptr<ClientEngine> Create(std::shared_ptr<EngineSettings> settings,
                                                std::shared_ptr<Connections::PeerListener> listener,
                                                std::shared_ptr<PieceWriter> writer);
    ~ClientEngine();
    ClientEngine(const ClientEngine&) = delete;
    ClientEngine& operator=(const ClientEngine&) = delete;

    // --- Shared statics ---
    // "Client Engine Loop" (MainLoop::EngineLoop()).
    static Kelvane::Client::MainLoop& MainLoop();
    static const std::shared_ptr<Kelvane::Client::BufferManager>& BufferManager();
    // "-KV" + version + "-" + twelve random digits from 0 to 8.
    static std::string GeneratePeerId();

    // --- Events ---
    Platform::Event<const EngineStatsEventArgs&> StatsUpdate;
    // The app logs what it receives; the engine raises nothing here.
    Platform::Event<const std::exception_ptr&> CriticalException;
    Platform::Event<const TorrentEventArgs&> TorrentRegistered;
    Platform::Event<const TorrentEventArgs&> TorrentUnregistered;

    // --- Operations (any thread; on the engine loop, waiting) ---
    // Marks the engine running and starts the listener when it is not listening.
    void Start();
    // Keeps running while any registered torrent is not Stopped; else stops the listener.
    void Stop();
    // Errors: "This manager has already been registered", "A manager for this
    // torrent has already been registered" (TorrentException). Joins the
    // global limiter groups; gives the torrent's nodes to a DHT not yet ready.
    void Register(const std::shared_ptr<TorrentManager>& manager);
    // Removes that very manager, which must be stopped ("The manager must be
    // stopped before it can be unregistered"; another engine's: "The manager
    // has not been registered with this engine").
    void Unregister(const std::shared_ptr<TorrentManager>& manager);
    // A registered manager has the torrent's info hash; false for null.
    bool Contains(const std::shared_ptr<Common::Torrent>& torrent) const;
    // Installs the DHT (null: a NullDhtEngine), stopping and disposing the old one.
    void RegisterDht(std::shared_ptr<IDhtEngine> dhtEngine);
    // Installs local peer discovery (null: none): the receiver is started,
    // the sender used by torrent starts.
    void RegisterLocalPeerDiscovery(std::shared_ptr<Connections::Listener> listener,
                                    std::shared_ptr<ILocalPeerManager> manager);
    // The address and port to listen on (settings' ListenPort follows); a
    // listener that was listening restarts there.
    void ChangeListenEndpoint(const Platform::IPEndPoint& endpoint);
    // Once: DHT and disk manager disposed (every queued disk request
    // completes, so no waiter is left hanging), local discovery and the peer
    // listener closed; the timers end at their next firing. Later calls do
    // nothing. Registered torrents are not stopped; StopAndWait still returns.
    void Dispose();

    // --- State ---
    bool Disposed() const { return disposed_.load(); }
    bool IsRunning() const { return isRunning_.load(); }
    // Engine ticks so far. Any thread.
    int TickCount() const { return tickCount_.load(); }
    // The engine loop's time spent in ticks so far, in nanoseconds. Any thread.
    std::int64_t TickTime() const { return tickTime_.load(); }
    // This client's 20-character peer id.
    const std::string& PeerId() const { return peerId_; }
    const std::shared_ptr<EngineSettings>& Settings() const { return settings_; }
    // A copy of the registered managers in registration order (off the loop,
    // taken on the loop: not from the disk or DHT loops).
    std::vector<std::shared_ptr<TorrentManager>> Torrents() const;
    // Engine loop only: whether a registered torrent passes the test, asked
    // of each in turn without copying the list (the tick asks of thousands).
    bool AnyTorrent(const std::function<bool(TorrentManager&)>& test) const;
    // Sums over the registered torrents, data and protocol, bytes per second;
    // published by the tick. Any thread.
    std::int64_t TotalDownloadSpeed() const { return totalDownloadSpeed_.load(); }
    std::int64_t TotalUploadSpeed() const { return totalUploadSpeed_.load(); }
    // More than MaxWriteQueue writes wait on the disk. Any thread.
    bool IsWriteBufferOverLimit() const;
    // Whether the piece writer finds the file; waits on the disk loop (from
    // the engine loop or an app thread). A failure of the test is thrown.
    bool CheckFileExists(const Common::TorrentFile& file) const;

    const std::shared_ptr<Kelvane::Client::ConnectionManager>& ConnectionManager() const {
        return connectionManager_;
    }
    const std::shared_ptr<IDhtEngine>& DhtEngine() const { return dhtEngine_; }
    const std::shared_ptr<Kelvane::Client::DiskManager>& DiskManager() const { return diskManager_; }
    const std::shared_ptr<Connections::PeerListener>& Listener() const { return listener_; }
    const std::shared_ptr<Kelvane::Client::ListenManager>& ListenManager() const { return listenManager_; }
    // Null until RegisterLocalPeerDiscovery.
    const std::shared_ptr<ILocalPeerManager>& LocalPeerManager() const { return localPeerManager_; }
    const std::shared_ptr<Connections::Listener>& LocalPeerListener() const { return localPeerListener_; }
    // The engine's groups, members of every registered torrent's groups.
    const std::shared_ptr<RateLimiterGroup>& UploadLimiter() const { return uploadLimiter_; }
    const std::shared_ptr<RateLimiterGroup>& DownloadLimiter() const { return downloadLimiter_; }

private:
    using PieceHashedToken = Platform::Event<const PieceHashedEventArgs&>::Token;
    struct Registration {
        std::shared_ptr<TorrentManager> manager;
        PieceHashedToken pieceHashed = 0;
    };

    ClientEngine(std::shared_ptr<EngineSettings> settings,
                 std::shared_ptr<Connections::PeerListener> listener);
    // The construction steps that need the engine shared (timers, back references).
    void Initialise(std::shared_ptr<PieceWriter> writer);
    void ThrowIfDisposed() const;
    bool ContainsOnLoop(const Common::Torrent& torrent) const;
    // The 500 ms timer: returns false once disposed.
    bool EngineTimer();
    void Tick();
    // The 1 s refill of the global limiters.
    bool LimiterTimer();
    void OnPieceHashed(const PieceHashedEventArgs& args);
    // Raised by the DHT, on its own thread.
    void DhtEngineStateChanged(const std::weak_ptr<IDhtEngine>& source);

    std::shared_ptr<EngineSettings> settings_;
    std::shared_ptr<Connections::PeerListener> listener_;
    std::shared_ptr<Kelvane::Client::ConnectionManager> connectionManager_;
    std::shared_ptr<IDhtEngine> dhtEngine_;
    Platform::Event<>::Token dhtStateChangedToken_ = 0;
    std::shared_ptr<PieceWriter> writer_; // used on the disk loop only
    std::shared_ptr<Kelvane::Client::DiskManager> diskManager_;
    std::shared_ptr<Kelvane::Client::ListenManager> listenManager_;
    std::shared_ptr<ILocalPeerManager> localPeerManager_;
    std::shared_ptr<Connections::Listener> localPeerListener_;
    std::shared_ptr<RateLimiter> globalDownloadLimiter_;
    std::shared_ptr<RateLimiter> globalUploadLimiter_;
    std::shared_ptr<RateLimiterGroup> uploadLimiter_;
    std::shared_ptr<RateLimiterGroup> downloadLimiter_;
    std::vector<Registration> torrents_; // engine loop only, in registration order
    std::string peerId_;
    std::atomic<int> tickCount_{0};
    std::atomic<std::int64_t> tickTime_{0};
    std::atomic<bool> disposed_{false};
    std::atomic<bool> isRunning_{false};
    std::atomic<std::int64_t> totalDownloadSpeed_{0};
    std::atomic<std::int64_t> totalUploadSpeed_{0};
};

} // namespace Kelvane::Client
