/*
 * Joins the routing table, message loop, tokens and announced peers into one DHT node. Create
 * builds the engine, then hooks it to the listener and to a repeating pump timer; the first Start
 * launches the bootstrap and a one-second refresh timer. Lookups and announces are queued to the
 * loop and run there as tasks. Those queued tasks and the timers check Disposed again when they
 * run, because the engine may be disposed between queueing and running.
 */
#include "dht/DhtEngine.hpp"

#include "dht/AnnounceTask.hpp"
#include "dht/DhtListener.hpp"
#include "dht/GetPeersTask.hpp"
#include "dht/InitialiseTask.hpp"
#include "dht/RefreshBucketTask.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/ErrorMessage.hpp"
#include "dht/messages/Ping.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "platform/LogFailure.hpp"
#include "platform/VidavOvudaDirovo.hpp"

namespace Kelvane::Dht {

using Client::DhtState;

Client::MainLoop& DhtEngine::MainLoop() {
    return Client::MainLoop::DhtLoop();
}

DhtEngine::DhtEngine(std::shared_ptr<DhtListener> listener) : listener_(std::move(listener)) {
    messageLoop_ = std::make_unique<Dht::MessageLoop>(*this, listener_);
}

std::shared_ptr<DhtEngine> DhtEngine::Create(std::shared_ptr<DhtListener> listener) {
    if (!listener)
        throw Platform::ArgumentNullException("listener");
    auto engine = std::shared_ptr<DhtEngine>(new DhtEngine(std::move(listener)));
    // This can't be done in the constructor: weak_from_this is empty until a shared_ptr owns the
    // object.
    engine->StartPump();
    return engine;
}

DhtEngine::~DhtEngine() {
    listener_->MessageReceived.Unsubscribe(receiveToken_);
}

void DhtEngine::StartPump() {
    // Both handlers hold the engine weakly. A strong pointer in the repeating timer would keep the
    // engine alive for as long as the timer runs, so its destructor would never be reached.
    std::weak_ptr<DhtEngine> weak = weak_from_this();
    receiveToken_ = listener_->MessageReceived.Subscribe(
        [weak](std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& sender) {
            if (auto engine = weak.lock(); engine && !engine->Disposed())
                engine->messageLoop_->Received(datagram, sender);
        });
    MainLoop().QueueTimeout(Dht::MessageLoop::PumpInterval, [weak] {
        auto engine = weak.lock();
        // Returning false ends the timer, so a destroyed or disposed engine stops being pumped at
        // the next tick.
        if (!engine || engine->Disposed())
            return false;
        engine->messageLoop_->Pump();
        return true;
    });
}

void DhtEngine::ThrowIfDisposed() const {
    if (Disposed())
        throw Platform::ObjectDisposedException("DhtEngine");
}

void DhtEngine::SetBootstrapRouters(std::vector<std::string> routers) {
    // This setting is guarded by a mutex and not by the loop, so any thread may set it, and the
    // getter hands out a copy that later changes don't touch.
    std::lock_guard lock(routersMutex_);
    routers_ = std::move(routers);
}

std::vector<std::string> DhtEngine::BootstrapRouters() const {
    std::lock_guard lock(routersMutex_);
    return routers_;
}

std::vector<std::shared_ptr<Node>> DhtEngine::ReadSavedNodes(std::span<const std::uint8_t> bytes) {
    std::vector<std::shared_ptr<Node>> nodes;
    std::shared_ptr<BEncoding::BEncodedValue> value;
    try {
        value = BEncoding::BEncodedValue::Decode(bytes, false);
    } catch (const std::exception& e) {
        Framework::Log::VidavOvudaDirovo::Log.Warn(std::string("Saved DHT nodes unreadable: ") + e.what());
        return nodes;
    }
    const auto* list = value->As<BEncoding::BEncodedList>();
    if (!list) {
        Framework::Log::VidavOvudaDirovo::Log.Warn("Saved DHT nodes are not a list");
        return nodes;
    }
    for (const auto& item : *list) {
        const auto* compact = item->As<BEncoding::BEncodedString>();
        // Entries of another type or length are skipped one by one, so a damaged entry doesn't
        // cost the readable ones.
        if (compact && compact->Size() == Node::CompactNodeSize)
            nodes.push_back(Node::FromCompactNode(compact->Bytes(), 0));
    }
    return nodes;
}

void DhtEngine::Start(const std::optional<std::vector<std::uint8_t>>& initialNodes) {
    ThrowIfDisposed();
    // After Stop the listener is no longer Listening, so a later Start binds it again.
    if (listener_->Status() != Client::Connections::ListenerStatus::Listening)
        listener_->Start();
    std::vector<std::shared_ptr<Node>> nodes;
    if (initialNodes)
        nodes = ReadSavedNodes(*initialNodes);
    auto self = shared_from_this();
    // The wait covers launching the bootstrap, not its end: InitialiseTask may still have queries
    // out when Start returns.
    MainLoop().QueueWaitTask([self, nodes = std::move(nodes)]() mutable {
        if (!self->bootstrapPending_) {
            self->RaiseStateChanged(DhtState::Ready);
            return;
        }
        // Cleared on the first pass, so a Stop followed by another Start adds neither a second
        // bootstrap nor a second refresh timer.
        self->bootstrapPending_ = false;
        self->RaiseStateChanged(DhtState::Initialising);
        std::weak_ptr<DhtEngine> weak = self;
        MainLoop().QueueTimeout(RefreshInterval, [weak] {
            auto engine = weak.lock();
            return engine && !engine->Disposed() && engine->Refresh();
        });
        std::make_shared<InitialiseTask>(self, std::move(nodes))->Execute();
    });
}

bool DhtEngine::Refresh() {
    const auto now = Clock::now();
    // Indexes, not references: a refresh that ends at once may split buckets.
    for (std::size_t i = 0; i < routingTable_.Buckets().size(); ++i) {
        auto& bucket = routingTable_.Buckets()[i];
        if (now - bucket.LastChanged() > BucketRefreshTimeout) {
            // Stamped before the task runs, so the next tick, a second later, doesn't find the
            // same bucket stale and start another refresh. A bucket unchanged for 15 minutes and 1
            // second is refreshed now, and again only after more than 15 further minutes without
            // change.
            bucket.SetLastChanged(now);
            std::make_shared<RefreshBucketTask>(shared_from_this(), bucket)->Execute();
        }
    }
    // Refresh runs every second, but sweeping all announced peers is held to once a minute.
    if (now >= nextPurge_) {
        torrents_.Purge(now);
        nextPurge_ = now + std::chrono::minutes(1);
    }
    // Passed back through the timer's callback, where true keeps it repeating.
    return true;
}

void DhtEngine::Add(const BEncoding::BEncodedList& nodes) {
    // Done before queueing, on the caller's thread, so resolving host names doesn't hold up the
    // loop.
    auto found = Node::FromBEncodedNodes(nodes);
    if (found.empty())
        return;
    auto self = shared_from_this();
    MainLoop().QueueTask([self, found = std::move(found)]() mutable {
        if (!self->Disposed())
            std::make_shared<InitialiseTask>(self, std::move(found))->Execute();
    });
}

void DhtEngine::Add(const std::shared_ptr<Node>& node) {
    if (!node)
        throw Platform::ArgumentNullException("node");
    // A node we know, one being pinged already, or one the table has no room
    // for: a ping would only delay the queries that matter.
    if (node->EndPoint.Port == 0 || !routingTable_.CanAdd(node->Id) || !pinging_.insert(node->Id).second)
        return;
    std::weak_ptr<DhtEngine> weak = weak_from_this();
    std::make_shared<SendQueryTask>(shared_from_this(), std::make_shared<Messages::Ping>(LocalId()), node,
                                    [weak, id = node->Id](const SendQueryEventArgs&) {
                                        // Erased however the query ended, so a node that failed to
                                        // answer can be tried again when it is next named.
                                        if (auto engine = weak.lock())
                                            engine->pinging_.erase(id);
                                    })
        ->Execute();
}

void DhtEngine::Announce(const Common::InfoHash& infoHash, int port) {
    ThrowIfDisposed();
    auto self = shared_from_this();
    // Built before queueing, since the caller's infoHash is only a reference and may be gone when
    // the task runs.
    NodeId hash(infoHash.Bytes());
    MainLoop().QueueTask([self, hash = std::move(hash), port] {
        if (!self->Disposed())
            std::make_shared<AnnounceTask>(self, hash, port)->Execute();
    });
}

void DhtEngine::GetPeers(const Common::InfoHash& infoHash) {
    ThrowIfDisposed();
    auto self = shared_from_this();
    NodeId hash(infoHash.Bytes());
    MainLoop().QueueTask([self, hash = std::move(hash)] {
        if (!self->Disposed())
            std::make_shared<GetPeersTask>(self, hash)->Execute();
    });
}

void DhtEngine::Stop() {
    if (listener_->Status() != Client::Connections::ListenerStatus::NotListening)
        listener_->Stop();
}

void DhtEngine::Dispose() {
    if (Disposed())
        return;
    auto self = shared_from_this();
    // Setting the flag on the loop means a call from another thread can't flip it halfway through
    // a task running there. The atomic lets other threads read it without queueing.
    MainLoop().QueueWaitTask([self] { self->disposed_.store(true); });
}

std::vector<std::uint8_t> DhtEngine::SaveNodes() {
    auto self = shared_from_this();
    return MainLoop().QueueWaitJob([self] {
        BEncoding::BEncodedList list;
        const auto now = Clock::now();
        auto save = [&](const std::shared_ptr<Node>& node) {
            // The null test is for Replacement, which is often unset; the single now judges all
            // nodes alike.
            if (node && node->State(now) != NodeState::Bad)
                list.Add(std::make_shared<BEncoding::BEncodedString>(node->CompactNode()));
        };
        for (const auto& bucket : self->routingTable_.Buckets()) {
            for (const auto& node : bucket.Nodes())
                save(node);
            save(bucket.Replacement);
        }
        return list.Encode();
    });
}

void DhtEngine::Reply(std::shared_ptr<Messages::Message> message, const Platform::IPEndPoint& destination) {
    messageLoop_->EnqueueReply(std::move(message), destination);
}

void DhtEngine::ReplyError(ErrorCode code, std::string_view text,
                           const BEncoding::BEncodedString& transactionId,
                           const Platform::IPEndPoint& destination) {
    auto error = std::make_shared<Messages::ErrorMessage>(code, text);
    // The error carries the transaction id of the query it answers, which is how the sender
    // matches the two.
    error->SetTransactionId(transactionId);
    messageLoop_->EnqueueReply(std::move(error), destination);
}

void DhtEngine::RaisePeersFound(const NodeId& infoHash, std::vector<Platform::IPEndPoint> peers) {
    // Without a subscriber or a peer there is nothing to tell, so the arguments aren't built.
    if (peersFound_.Empty() || peers.empty())
        return;
    Client::PeersFoundEventArgs args{Common::InfoHash(infoHash.Bytes()), std::move(peers)};
    // A handler's exception must not leave here: it would unwind through GetPeersTask::QueryEnded
    // before its closing Advance, and the lookup could stay unfinished.
    try {
        peersFound_.Raise(args);
    } catch (...) {
        Platform::LogCurrentFailure("A DHT PeersFound handler failed: ");
    }
}

void DhtEngine::RaiseStateChanged(DhtState state) {
    // Stored before the event is raised, so a handler that reads State sees the new value.
    state_.store(state);
    // An escaping exception would make Start skip the refresh timer and the bootstrap that follow
    // the Initialising event.
    try {
        stateChanged_.Raise();
    } catch (...) {
        Platform::LogCurrentFailure("A DHT StateChanged handler failed: ");
    }
}

} // namespace Kelvane::Dht
