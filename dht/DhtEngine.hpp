// This node of the BitTorrent DHT (BEP 5): the routing table, the message
// loop, the peers announced to us and the announce tokens; what the client
// engine uses through IDhtEngine (start from saved nodes, look up and
// announce torrents, its state and node count, the peers it finds), and what
// the app uses besides (SaveNodes).
//
// All its state lives on the "DhtLoop". The public operations may be called
// from any thread (the client engine's loop, the app): they queue their work
// there; Start and SaveNodes wait for it, so never call them from a loop
// that the "DhtLoop" may wait on. Its events are raised on the "DhtLoop".
//
// The bootstrap routers are a setting, empty by default: the app names the
// public router (PublicRouter), tests and drivers a loopback node or none.
#pragma once

#include "dht/AnnouncedPeers.hpp"
#include "dht/ErrorCode.hpp"
#include "dht/MessageLoop.hpp"
#include "dht/RoutingTable.hpp"
#include "dht/TokenManager.hpp"
#include "engine/client/IDhtEngine.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace Kelvane::Client {
class MainLoop;
}

namespace Kelvane::Dht {

class DhtListener;

class DhtEngine final : public Client::IDhtEngine, public std::enable_shared_from_this<DhtEngine> {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto BucketRefreshTimeout = std::chrono::minutes(15);
    static constexpr auto DefaultTimeOut = std::chrono::seconds(15);
    static constexpr auto RefreshInterval = std::chrono::seconds(1);
    static constexpr std::size_t MaxPeersPerReply = 100;
    static constexpr const char* PublicRouter = "router.bittorrent.com:6881";

    // ArgumentNullException naming "listener". Starts the message pump.
    static std::shared_ptr<DhtEngine> Create(std::shared_ptr<DhtListener> listener);
    ~DhtEngine() override;

    // The one "DhtLoop" of the process.
    static Client::MainLoop& MainLoop();

    // IDhtEngine.
    int NodeCount() const override { return routingTable_.CountNodes(); }
    Platform::Event<const Client::PeersFoundEventArgs&>& PeersFound() override { return peersFound_; }
    // A torrent's "nodes": resolved here, bootstrapped from on the "DhtLoop".
    void Add(const BEncoding::BEncodedList& nodes) override;
    void Announce(const Common::InfoHash& infoHash, int port) override;
    void GetPeers(const Common::InfoHash& infoHash) override;
    // The first start bootstraps (Initialising, then Ready); later ones only
    // say Ready. Bytes that are not a list of 26-byte strings give what can
    // be read of them. ObjectDisposedException after Dispose.
    void Start(const std::optional<std::vector<std::uint8_t>>& initialNodes) override;
    Client::DhtState State() const override { return state_.load(); }
    Platform::Event<>& StateChanged() override { return stateChanged_; }
    void Stop() override;
    void Dispose() override;

    // The table's nodes that are not Bad, as the saved-nodes bytes: a
    // bencoded list of 26-byte compact nodes.
    std::vector<std::uint8_t> SaveNodes();

    // host:port of the nodes a bootstrap without saved nodes asks.
    void SetBootstrapRouters(std::vector<std::string> routers);
    std::vector<std::string> BootstrapRouters() const;

    // How long a query waits for its answer (15 s).
    Clock::duration TimeOut() const { return timeOut_.load(); }
    void SetTimeOut(Clock::duration timeOut) { timeOut_.store(timeOut); }

    bool Disposed() const { return disposed_.load(); }
    const std::shared_ptr<DhtListener>& Listener() const { return listener_; }

    // On the "DhtLoop" only, for the messages and tasks.
    const NodeId& LocalId() const { return routingTable_.LocalNode()->Id; }
    Dht::RoutingTable& RoutingTable() { return routingTable_; }
    Dht::MessageLoop& MessageLoop() { return *messageLoop_; }
    TokenManager& Tokens() { return tokens_; }
    AnnouncedPeers& Torrents() { return torrents_; }
    // Pings a node we do not know yet, once, when the table has room for it;
    // it enters the table when it answers.
    void Add(const std::shared_ptr<Node>& node);
    void Reply(std::shared_ptr<Messages::Message> message, const Platform::IPEndPoint& destination);
    void ReplyError(ErrorCode code, std::string_view text, const BEncoding::BEncodedString& transactionId,
                    const Platform::IPEndPoint& destination);
    void RaisePeersFound(const NodeId& infoHash, std::vector<Platform::IPEndPoint> peers);
    void RaiseStateChanged(Client::DhtState state);

    // The saved-nodes bytes read leniently.
    static std::vector<std::shared_ptr<Node>> ReadSavedNodes(std::span<const std::uint8_t> bytes);

private:
    explicit DhtEngine(std::shared_ptr<DhtListener> listener);
    void StartPump();
    bool Refresh();
    void ThrowIfDisposed() const;

    std::shared_ptr<DhtListener> listener_;
    Dht::RoutingTable routingTable_;
    AnnouncedPeers torrents_;
    std::unique_ptr<Dht::MessageLoop> messageLoop_;
    TokenManager tokens_;
    std::atomic<Clock::duration> timeOut_{DefaultTimeOut};
    std::atomic<Client::DhtState> state_{Client::DhtState::NotReady};
    std::atomic<bool> disposed_{false};
    bool bootstrapPending_ = true;       // "DhtLoop"
    std::unordered_set<NodeId> pinging_; // "DhtLoop": ids with a ping of Add out
    Clock::time_point nextPurge_{};
    Platform::Event<const Client::PeersFoundEventArgs&> peersFound_;
    Platform::Event<> stateChanged_;
    std::uint64_t receiveToken_ = 0;
    mutable std::mutex routersMutex_;
    std::vector<std::string> routers_;
};

} // namespace Kelvane::Dht
