/*
 * Takes a peer connection from choosing whom to dial to tearing it down. A dial runs TryConnect,
 * ConnectToPeer, EndCreateConnection, ProcessFreshConnection, EndCheckEncryption, HandshakeSent
 * and HandshakeReceived; an accepted socket enters at IncomingConnectionAccepted, and both paths
 * end in StartReceiveLoop. I/O completions are posted back to the engine loop, so the peer lists
 * and PeerId fields are changed there without locks. A clean-up can run between two steps, so the
 * later steps first test id->Connection, which Cleanup sets to null. Progress is also recorded by
 * moving the Peer between its torrent's available, connecting, active and busy lists.
 */
#include "engine/client/ConnectionManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/PeerExchangeManager.hpp"
#include "engine/client/PeerIO.hpp"
#include "engine/client/PieceManager.hpp"
#include "engine/client/ReceiveStream.hpp"
#include "engine/client/SendPipeline.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/ConnectionRegistry.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/encryption/EncryptorAsyncResult.hpp"
#include "engine/client/encryption/EncryptorFactory.hpp"
#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/client/encryption/RC4HeaderEncryption.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/PeerMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentState.hpp"
#include "platform/ThreadPool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace Kelvane::Client {

using Connections::IConnection;
using Connections::NetworkIO;
using Encryption::EncryptionTypes;

// One dial in flight. The same object sits in pendingConnects_ and in the completion callback, and
// its identity is what tells a live dial from a cancelled one.
struct ConnectionManager::AsyncConnectState {
    std::shared_ptr<IConnection> Connection;
    // Weak, so a slow dial does not keep a removed torrent alive; the completion locks it and
    // gives up when it is gone.
    std::weak_ptr<Kelvane::Client::TorrentManager> TorrentManager;
    std::shared_ptr<Kelvane::Client::Peer> Peer;
};

namespace {

using Clock = std::chrono::steady_clock;

// Runs work on the engine loop for as long as the connection manager lives.
// Completions arrive on I/O threads and must never touch peer state there.
void Post(const std::weak_ptr<ConnectionManager>& weak, std::function<void(ConnectionManager&)> work) {
    MainLoop::EngineLoop().QueueTask([weak, work = std::move(work)] {
        // The lock keeps the manager alive until the work has returned, even if its last other
        // owner lets go meanwhile.
        if (auto self = weak.lock())
            work(*self);
    });
}

// The method a finished encryption step chose, from the cipher installed for
// our direction (the receiving side may be wrapped for replayed bytes).
EncryptionTypes Negotiated(const std::shared_ptr<Encryption::IEncryption>& encryptor) {
    // The casts also cope with a null encryptor: both fail and the answer is PlainText, as for any
    // cipher that is neither of the two RC4 kinds.
    if (std::dynamic_pointer_cast<Encryption::RC4>(encryptor))
        return EncryptionTypes::RC4Full;
    if (std::dynamic_pointer_cast<Encryption::RC4HeaderEncryption>(encryptor))
        return EncryptionTypes::RC4Header;
    return EncryptionTypes::PlainText;
}

// Only used to word the clean-up reason when the negotiated method is not allowed.
const char* ClassName(EncryptionTypes type) {
    switch (type) {
    case EncryptionTypes::RC4Full:
        return "RC4";
    case EncryptionTypes::RC4Header:
        return "RC4HeaderEncryption";
    default:
        return "PlainTextEncryption";
    }
}

std::shared_ptr<Messages::HandshakeMessage> OurHandshake(const TorrentManager& manager,
                                                         const ClientEngine& engine) {
    // The peer id sent here is the one later compared with a remote id to notice that we have
    // connected to ourselves.
    return std::make_shared<Messages::HandshakeMessage>(
        manager.InfoHash(), engine.PeerId(), std::string(ClientIdentity::ProtocolName),
        ClientEngine::SupportsFastPeer, ClientEngine::SupportsExtended);
}

// Compares with ==, which for shared pointers means the same object, not an equal peer. Removes
// the first match only and returns whether there was one, which EndCreateConnection uses to learn
// if its dial was still pending.
template <typename List, typename Item> bool EraseSame(List& list, const Item& item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

// Matches by Peer::Equals, so it finds a peer that is described by another Peer object, as happens
// when an accepted connection comes from a peer already known. Null entries are skipped.
template <typename List> bool EraseEqual(List& list, const Peer& peer) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& entry) { return entry && entry->Equals(peer); });
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

template <typename List> bool ContainsEqual(const List& list, const Peer& peer) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& entry) { return entry && entry->Equals(peer); });
}

} // namespace

ConnectionManager::ConnectionManager(std::weak_ptr<ClientEngine> engine) : engine_(std::move(engine)) {}

ConnectionManager::~ConnectionManager() = default;

// --- Outgoing connections ---

void ConnectionManager::TryConnect() {
    // Picks peers to dial, at most one per torrent in a call. The cheap tests come first, since
    // the torrent list is copied only when somebody is waiting and the limits leave room.
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto engine = engine_.lock();
    if (!engine)
        return;
    const auto& settings = *engine->Settings();
    if (NetworkIO::HalfOpens() >= settings.MaxHalfOpenConnections.load())
        return;
    // With nobody to dial anywhere, now or after a back-off (thousands of
    // torrents loaded, few with peers), there is nothing to count the open
    // connections for, nor a list to copy. A stopped torrent dials nobody
    // (it accepts no connection), whatever peers it knows.
    const auto waiting = [](TorrentManager& manager) {
        const auto state = manager.State();
        if (state == Common::TorrentState::Seeding || state == Common::TorrentState::Stopped)
            return false;
        const auto& peers = manager.Peers();
        return !(peers.AvailablePeers.empty() && peers.BusyPeers.empty());
    };
    // AnyTorrent being true also guarantees that the torrent list is not empty, which the modulo
    // below relies on. The order matters for cost too: OpenConnections walks all torrents and is
    // skipped when nobody waits.
    if (!engine->AnyTorrent(waiting) || OpenConnections() >= settings.GlobalMaxConnections.load())
        return;
    const auto torrents = engine->Torrents();
    // Each torrent in turn, starting after the one served last and wrapping
    // around, so the first connect of a call is not always the first torrent's.
    const std::size_t first = nextTorrentIndex_ % torrents.size();
    // With three torrents and nextTorrentIndex_ at 2, the visiting order is 2, 0, 1. If 2 and 0
    // dial and 1 does not, the index ends at 1, so the next call begins with the torrent that got
    // nothing.
    for (std::size_t n = 0; n < torrents.size(); ++n) {
        const std::size_t i = (first + n) % torrents.size();
        const auto& manager = torrents[i];
        if (manager->State() == Common::TorrentState::Seeding)
            continue;
        auto& peers = manager->Peers();
        if (peers.AvailablePeers.empty() && peers.BusyPeers.empty())
            continue;
        if (static_cast<int>(peers.ConnectedPeers.size()) >= manager->Settings()->MaxConnections.load())
            continue;
        const auto mode = manager->Mode();
        if (!mode || !mode->CanAcceptConnections())
            continue;

        // Must come before the search, so that a busy peer whose back-off has just ended can be
        // chosen in this same call.
        peers.OfferDueRetries(Clock::now());
        auto it = std::find_if(peers.AvailablePeers.begin(), peers.AvailablePeers.end(),
                               [&](const std::shared_ptr<Peer>& peer) { return mode->ShouldConnect(peer); });
        if (it == peers.AvailablePeers.end())
            continue;
        // The shared pointer is copied before the erase, which invalidates the iterator and may
        // drop the list's own reference. From here on the peer is in no list until ConnectToPeer
        // puts it among the connecting ones.
        auto peer = *it;
        peers.AvailablePeers.erase(it);
        if (ShouldBanPeer(peer))
            continue; // dropped: a banned address is not offered again
        ConnectToPeer(manager, peer);
        // Stored after each dial rather than once at the end, so it finally points one past the
        // last torrent that dialled. Torrents skipped by the tests above do not move it.
        nextTorrentIndex_ = (i + 1) % torrents.size();
    }
}

// Runs the count on the engine loop and waits for it. It sums ConnectedPeers, which an outgoing
// peer joins before its encryption check, so connections still exchanging handshakes count, while
// dials not yet connected do not.
int ConnectionManager::OpenConnections() const {
    return MainLoop::EngineLoop().QueueWaitJob([this] {
        auto engine = engine_.lock();
        if (!engine)
            return 0;
        std::size_t count = 0;
        for (const auto& manager : engine->Torrents())
            count += manager->Peers().ConnectedPeers.size();
        return static_cast<int>(count);
    });
}

// Handlers answer through the BanPeer field of args, which is read after Raise returns, so they
// are asked synchronously on the calling thread. Without a subscriber no peer is banned here.
bool ConnectionManager::ShouldBanPeer(const std::shared_ptr<Peer>& peer) {
    if (BanPeer.Empty())
        return false;
    AttemptConnectionEventArgs args(peer);
    BanPeer.Raise(args);
    return args.BanPeer;
}

// Drops a torrent's dials before they complete. Matching states are first moved out of
// pendingConnects_, so the later completion sees that its state is no longer pending and only
// disposes of the connection, without reporting a failure or applying a back-off.
void ConnectionManager::CancelPendingConnects(const std::shared_ptr<TorrentManager>& manager) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    std::vector<std::shared_ptr<AsyncConnectState>> cancelled;
    std::erase_if(pendingConnects_, [&](const std::shared_ptr<AsyncConnectState>& state) {
        if (state->TorrentManager.lock() != manager)
            return false;
        cancelled.push_back(state);
        return true;
    });
    // Disposing happens in a second pass, after the erase has finished, so nothing it sets off can
    // meet pendingConnects_ half changed.
    for (const auto& state : cancelled) {
        if (manager)
            EraseSame(manager->Peers().ConnectingToPeers, state->Peer);
        // Fails the connect in flight; its completion finds no pending state.
        state->Connection->Dispose();
    }
}

// Starts one dial and returns at once. The caller has already taken the peer out of
// AvailablePeers; it joins ConnectingToPeers here and leaves it in EndCreateConnection or
// CancelPendingConnects.
void ConnectionManager::ConnectToPeer(const std::shared_ptr<TorrentManager>& manager,
                                      const std::shared_ptr<Peer>& peer) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    // Making a connection never waits: a host name is resolved when it is dialled.
    auto connection = Connections::ConnectionRegistry::Create(peer->ConnectionUri);
    if (!connection)
        return; // not a scheme we can dial: the address is dropped

    // From the address the engine listens on, when one is set: the peer then
    // sees one address for us, whichever side dialled.
    if (auto engine = engine_.lock()) {
        const auto local = engine->Settings()->ListenAddress();
        const auto bytes = local.GetAddressBytes();
        // An address whose bytes are all zero is the wildcard and names no interface, so the
        // choice of source address is then left to the system. The test works for both address
        // lengths.
        const bool unspecified =
            std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
        if (!unspecified)
            connection->SetLocalAddress(local);
    }

    peer->LastConnectionAttempt = Clock::now();
    auto state = std::make_shared<AsyncConnectState>();
    state->Connection = connection;
    state->TorrentManager = manager;
    state->Peer = peer;
    // Recorded before the connect is queued: a completion that found no entry in pendingConnects_
    // would be taken for a cancelled dial.
    pendingConnects_.push_back(state);
    manager->Peers().ConnectingToPeers.push_back(peer);

    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    // The callback owns the state, and through it the connection and peer, but holds the manager
    // weakly, so a dial outliving the manager simply ends without effect.
    NetworkIO::EnqueueConnect(connection, [weak, state](bool succeeded, int) {
        Post(weak,
             [state, succeeded](ConnectionManager& self) { self.EndCreateConnection(succeeded, state); });
    });
}

// Settles a dial on the engine loop. A failed one sends the peer to BusyPeers with a back-off; a
// successful one creates the PeerId and goes on to encryption. Either way a slot has changed, so
// TryConnect runs again at the end.
void ConnectionManager::EndCreateConnection(bool succeeded, const std::shared_ptr<AsyncConnectState>& state) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    const bool pending = EraseSame(pendingConnects_, state);
    auto engine = engine_.lock();
    auto manager = state->TorrentManager.lock();
    // Between dial and completion the torrent may have been cancelled, destroyed, moved off this
    // engine or switched to a mode that takes no connections. In each case the socket is closed,
    // whether or not the connect succeeded, and the peer is not charged with a failure.
    if (!pending || !engine || !manager || manager->Engine() != engine || !manager->Mode() ||
        !manager->Mode()->CanAcceptConnections()) {
        if (manager)
            EraseSame(manager->Peers().ConnectingToPeers, state->Peer);
        state->Connection->Dispose();
        return;
    }

    try {
        auto& peers = manager->Peers();
        EraseSame(peers.ConnectingToPeers, state->Peer);
        if (!succeeded) {
            Logger::GetLogger().Debug("Failed to connect {0}", state->Peer->ToString());
            manager->RaiseConnectionAttemptFailed(std::make_shared<PeerConnectionFailedEventArgs>(
                manager, state->Peer, Direction::Outgoing, "EndCreateConnection"));
            // Busy until its back-off has passed: a peer that is down now
            // may be up in a few seconds.
            state->Peer->ConnectionAttemptFailed(Clock::now());
            // This failure came before any handshake, so it says nothing about encryption.
            // Clearing the flag lets a later dial that does reach the handshake have its immediate
            // second try.
            state->Peer->RedialledAtOnce = false;
            state->Connection->Dispose();
            peers.BusyPeers.push_back(state->Peer);
        } else {
            auto id = std::make_shared<PeerId>(state->Peer, manager);
            id->Connection = state->Connection;
            // Stays true until HandshakeReceived has accepted the peer's handshake. Cleanup reads
            // it to treat an earlier end as a failed dial instead of a closed connection.
            id->AwaitingHandshake = true;
            // The peer becomes active before ProcessFreshConnection, so an incoming connection
            // from the same peer is recognised as a duplicate while this one is still negotiating.
            peers.ActivePeers.push_back(state->Peer);
            Logger::GetLogger().Debug("Connection opened {0}", state->Peer->ToString());
            ProcessFreshConnection(id);
        }
    } catch (const std::exception& e) {
        Logger::GetLogger().Debug("Connect create error: {0}", std::string(e.what()));
    }
    TryConnect();
}

void ConnectionManager::ProcessFreshConnection(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto engine = engine_.lock();
    if (!engine)
        return;
    if (OpenConnections() > engine->Settings()->GlobalMaxConnections.load()) {
        CleanupSocket(id, "Too many connections");
        return;
    }
    auto manager = id->TorrentManager();
    // The busy mark is lifted in HandshakeReceived; until then, messages that other code queues
    // for this peer wait in SendQueue.
    try {
        // Nothing may be sent before our handshake: the queue counts as busy.
        id->SetProcessingQueue(true);
        id->SetSendQueue(weak_from_this());
        if (manager) {
            manager->Peers().ConnectedPeers.push_back(id);
            id->WhenConnected = Clock::now();
            // Starts from the connection time, so the time since the last block is meaningful
            // before a first block has arrived.
            id->LastBlockReceived = id->WhenConnected;
        }
        std::weak_ptr<ConnectionManager> weak = weak_from_this();
        // The callback holds the PeerId strongly, which keeps it alive while the encryption check
        // runs even if a clean-up has removed it from the torrent's lists.
        Encryption::EncryptorFactory::BeginCheckEncryption(
            id, *engine->Settings(), 0,
            [weak, id](const std::shared_ptr<Connections::AsyncResult>& result) {
                Post(weak, [id, result](ConnectionManager& self) { self.EndCheckEncryption(id, result); });
            },
            id);
    } catch (const std::exception& e) {
        Logger::GetLogger().Debug("Process fresh connection error: {0}", std::string(e.what()));
        if (manager)
            manager->RaiseConnectionAttemptFailed(std::make_shared<PeerConnectionFailedEventArgs>(
                manager, id->Peer, Direction::Outgoing, "ProcessFreshConnection: failed to encrypt"));
        CleanupSocket(id, "ProcessFreshConnection: failed to encrypt");
    }
}

// Takes the result of the encryption check and sends our handshake. What was negotiated is read
// from the installed cipher and must be allowed by the settings as they are now, since
// AllowedEncryption may have changed during the check.
void ConnectionManager::EndCheckEncryption(const std::shared_ptr<PeerId>& id,
                                           const std::shared_ptr<Connections::AsyncResult>& result) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id->Connection)
        return; // cleaned up meanwhile
    auto engine = engine_.lock();
    auto manager = id->TorrentManager();
    try {
        if (!engine || !manager)
            throw Common::TorrentException("The torrent is no longer registered");
        const auto initialData = Encryption::EncryptorFactory::EndCheckEncryption(result);
        // Bytes left over from the check have no taker on this path: the handshake is read from
        // the connection itself. Going on would lose them and misalign the stream, so they count
        // as a failure.
        if (!initialData.empty())
            throw Common::EncryptionException("unhandled initial data");

        const auto negotiated = Negotiated(id->Encryptor);
        if (!Encryption::HasFlag(engine->Settings()->AllowedEncryption.load(), negotiated)) {
            CleanupSocket(id, std::string(ClassName(negotiated)) + " encryption is not enabled");
            return;
        }
        // Remembers what this dial offered, true for either RC4 form, until the peer answers. If
        // it hangs up first, RequeueFailedDial uses the value to offer the other kind. The return
        // above leaves it unset, so a method we do not allow leads to a plain back-off.
        id->UnansweredOffer = negotiated != EncryptionTypes::PlainText;
        // The continuation calls HandshakeSent directly instead of through Post, so it has to be
        // invoked on the engine loop, which HandshakeSent asserts.
        SendMessage(id, OurHandshake(*manager, *engine),
                    [weak = weak_from_this()](const std::shared_ptr<PeerId>& sent) {
                        if (auto self = weak.lock())
                            self->HandshakeSent(sent);
                    });
    } catch (const std::exception&) {
        // The key exchange broke off: unless the peer is known to take
        // encryption, the next attempt goes plain.
        id->UnansweredOffer = true;
        CleanupSocket(id, "Failed encryptor check");
    }
}

void ConnectionManager::HandshakeSent(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id->Connection)
        return;
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    try {
        // The answer is read with id->Decryptor, so this may start only after the encryption check
        // has installed the ciphers.
        PeerIO::EnqueueReceiveHandshake(
            id->Connection, id->Decryptor,
            [weak, id](bool succeeded, std::shared_ptr<Messages::HandshakeMessage> message) {
                Post(weak, [id, succeeded, message = std::move(message)](ConnectionManager& self) {
                    self.HandshakeReceived(succeeded, message, id);
                });
            });
    } catch (const std::exception&) {
        CleanupSocket(id, "Handshaking failed");
    }
}

// Finishes an outgoing connection once the peer's handshake is in. If the mode rejects the
// handshake by throwing, AwaitingHandshake is still true but UnansweredOffer is already empty, so
// the peer waits its back-off and is not redialled with other encryption.
void ConnectionManager::HandshakeReceived(bool succeeded,
                                          const std::shared_ptr<Messages::HandshakeMessage>& message,
                                          const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id->Connection)
        return;
    if (!succeeded || !message) {
        CleanupSocket(id, "Handshaking failed");
        return;
    }
    // It answered: what fails from here on says nothing about encryption.
    id->UnansweredOffer.reset();
    auto manager = id->TorrentManager();
    try {
        if (!manager || !manager->Mode())
            throw Common::TorrentException("The torrent is no longer registered");
        manager->Mode()->HandleMessage(id, message);
        Logger::GetLogger().Debug("Handshaking succeeded: {0}", id->ToString());
        id->AwaitingHandshake = false;
        id->Peer->HandshakeSucceeded();

        // Ends the busy state set in ProcessFreshConnection. Messages that piled up are sent now
        // with the mark still set; with an empty queue it must be cleared here, or later messages
        // would wait for a send that is not running.
        if (!id->SendQueue.empty())
            ProcessQueue(id);
        else
            id->SetProcessingQueue(false);
        StartReceiveLoop(id);
        manager->HandlePeerConnected(id, Direction::Outgoing);
    } catch (const std::exception& e) {
        CleanupSocket(id, e.what());
    }
}

// --- Incoming connections ---

void ConnectionManager::IncomingConnectionAccepted(bool succeeded, const std::shared_ptr<PeerId>& id) {
    // Takes over a connection that has already been matched to a torrent. The checks come before
    // the peer enters any list, so a refused connection never counts towards the limits.
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto engine = engine_.lock();
    auto manager = id->TorrentManager();
    try {
        if (!engine || !manager)
            throw Common::TorrentException("The torrent is no longer registered");
        if (!succeeded)
            manager->RaiseConnectionAttemptFailed(std::make_shared<PeerConnectionFailedEventArgs>(
                manager, id->Peer, Direction::Incoming, "Incoming connection coult not be accepted"));

        auto& peers = manager->Peers();
        // The global limit counts every torrent's peers, the torrent's own
        // limit only its own.
        const bool overLimit =
            OpenConnections() >= engine->Settings()->GlobalMaxConnections.load() ||
            static_cast<int>(peers.ConnectedPeers.size()) >= manager->Settings()->MaxConnections.load();
        // A remote id equal to our own means that we have reached ourselves through one of our own
        // addresses.
        if (!succeeded || !id->Connection || overLimit || id->PeerID() == engine->PeerId() ||
            peers.IsBanned(*id->Peer)) {
            CleanupSocket(id, "Connection was not accepted");
            return;
        }
        // The existing connection wins. The new one is closed directly instead of through
        // CleanupSocket, which would raise a disconnect event and touch lists this id never
        // joined; the null Connection turns any later clean-up of it into a no-op.
        if (ContainsEqual(peers.ActivePeers, *id->Peer)) {
            Logger::GetLogger().Debug("Already connected to peer {0}", id->ToString());
            id->Connection->Dispose();
            id->Connection = nullptr;
            return;
        }
        Logger::GetLogger().Debug("Incoming connection fully accepted {0}, total {1}", id->ToString(),
                                  OpenConnections());

        // Otherwise TryConnect could dial a peer that has just connected to us. The match is by
        // equality, since the listed entry may be a different Peer object.
        EraseEqual(peers.AvailablePeers, *id->Peer);
        peers.ActivePeers.push_back(id->Peer);
        peers.ConnectedPeers.push_back(id);
        id->SetSendQueue(weak_from_this());
        id->WhenConnected = Clock::now();
        id->LastBlockReceived = id->WhenConnected;

        manager->HandlePeerConnected(id, Direction::Incoming);
        StartReceiveLoop(id);
    } catch (const std::exception& e) {
        CleanupSocket(id, e.what());
    }
}

// --- Receiving ---

void ConnectionManager::StartReceiveLoop(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    // An existing Receiver means that reading has begun; a second stream on the same connection
    // would split the peer's bytes between two readers.
    if (!id->Connection || id->Receiver)
        return;
    auto manager = id->TorrentManager();
    if (!manager) {
        CleanupSocket(id, "Could not receive a message");
        return;
    }
    // The stream reads and decodes on the I/O pool; the engine loop is told
    // once per run of messages and takes them all (MessagesReceived).
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    // The PeerId owns the stream and the stream owns this callback, so a strong reference here
    // would form a cycle and neither would be freed.
    std::weak_ptr<PeerId> weakId = id;
    id->Receiver = ReceiveStream::Start(id->Connection, id->Decryptor, manager->DownloadLimiter(),
                                        id->Monitor, manager, [weak, weakId] {
                                            Post(weak, [weakId](ConnectionManager& self) {
                                                if (auto ready = weakId.lock())
                                                    self.MessagesReceived(ready);
                                            });
                                        });
}

// Drains everything the stream has decoded so far. Messages that arrived before a failure are
// still handled, in order, and the failure is reported only after them.
void ConnectionManager::MessagesReceived(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    const auto stream = id->Receiver;
    if (!id->Connection || !stream)
        return;
    std::vector<std::shared_ptr<Messages::PeerMessage>> messages;
    const bool healthy = stream->Take(messages);
    // Once one message fails, the rest of the batch is dropped, because a clean-up of the
    // connection has been queued.
    for (const auto& message : messages)
        if (!MessageReceived(true, message, id))
            return;
    if (!healthy) {
        MessageReceived(false, nullptr, id);
        return;
    }
    // Requests that came while a send is out get their blocks read now.
    if (id->SendInFlight)
        ProcessQueue(id);
}

// Returns whether the caller may go on with the next message. The explicit false is needed because
// CleanupSocket only queues the clean-up: id->Connection is still set when this returns.
bool ConnectionManager::MessageReceived(bool succeeded, const std::shared_ptr<Messages::PeerMessage>& message,
                                        const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id->Connection)
        return false;
    if (!succeeded || !message) {
        CleanupSocket(id, "Could not receive a message");
        return false;
    }
    try {
        auto manager = id->TorrentManager();
        if (!manager || !manager->Mode())
            throw Common::TorrentException("The torrent is no longer registered");
        RaisePeerMessageTransferred(PeerMessageEventArgs(manager, message, Direction::Incoming, id));
        manager->Mode()->HandleMessage(id, message);
        // Reached only when the mode has handled the message without throwing, so a rejected
        // message does not count as activity.
        id->LastMessageReceived = Clock::now();
        return true;
    } catch (const std::exception& e) {
        CleanupSocket(id, e.what());
        return false;
    }
}

// --- Sending ---

void ConnectionManager::ProcessQueue(const std::shared_ptr<PeerId>& id) {
    Sender().ProcessQueue(id);
}

void ConnectionManager::SendMessage(const std::shared_ptr<PeerId>& id,
                                    std::shared_ptr<Messages::PeerMessage> message,
                                    std::function<void(const std::shared_ptr<PeerId>&)> continuation) {
    Sender().SendMessage(id, std::move(message), std::move(continuation));
}

SendPipeline& ConnectionManager::Sender() {
    // Created on first use because weak_from_this yields an empty pointer inside the constructor,
    // before a shared_ptr owns this object. All peers share this one pipeline.
    if (!sender_)
        sender_ = std::make_shared<SendPipeline>(engine_, weak_from_this());
    return *sender_;
}

// Reports a message to subscribers away from the engine loop, so a slow handler does not hold up
// the peers. A bundle is unpacked, so a bundle of three messages gives three events, raised in
// bundle order by a single task.
void ConnectionManager::RaisePeerMessageTransferred(const PeerMessageEventArgs& args) {
    // Checked first because this runs for every received message, and without subscribers the
    // copying and posting would be wasted.
    if (PeerMessageTransferred.Empty() || !args.Message())
        return;
    std::vector<PeerMessageEventArgs> events;
    if (auto bundle = std::dynamic_pointer_cast<Messages::MessageBundle>(args.Message())) {
        for (const auto& message : bundle->Messages)
            events.emplace_back(args.TorrentManager(), message, args.Direction(), args.ID());
    } else {
        events.push_back(args);
    }
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    Platform::ThreadPool::Instance().PostEvent([weak, events = std::move(events)] {
        auto self = weak.lock();
        if (!self)
            return;
        for (const auto& event : events)
            self->PeerMessageTransferred.Raise(event);
    });
}

// --- Clean-up ---

void ConnectionManager::CleanupSocket(const std::shared_ptr<PeerId>& id, std::string reason) {
    // Only queues the work, so it may be called from any thread or in the middle of a step that
    // still uses the PeerId or walks the peer lists. Callers must return by themselves afterwards.
    if (!id)
        return;
    Post(weak_from_this(),
         [id, reason = std::move(reason)](ConnectionManager& self) { self.Cleanup(id, reason); });
}

void ConnectionManager::Cleanup(const std::shared_ptr<PeerId>& id, const std::string& reason) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    // Only the first clean-up of a connection has anything to do; the others
    // (several failures of one peer race to report it) change nothing.
    if (!id || !id->Connection)
        return;
    auto engine = engine_.lock();
    auto manager = id->TorrentManager();
    // Keeps the connection alive after id->Connection is cleared, both for the Dispose below and
    // for the error path.
    const std::shared_ptr<IConnection> connection = id->Connection;
    try {
        // Decides whether this address may be dialled again: the connection type must support it,
        // and the torrent must hold the peer neither as inactive nor as banned.
        const bool canReuse =
            connection->CanReconnect() && !(manager && (manager->InactivePeers().Contains(id->Uri()) ||
                                                        manager->Peers().IsBanned(*id->Peer)));
        Logger::Log(connection.get(), "Cleanup Reason : " + reason);
        Logger::Log(connection.get(), std::string_view("*******Cleaning up*******"));

        // Releases the blocks requested from this peer, so that the picker can ask others for
        // them.
        if (manager && manager->PieceManager() && manager->PieceManager()->Picker())
            manager->PieceManager()->Picker()->CancelRequests(id);
        // A dial that never got through its handshakes is a failed attempt,
        // counted as one (below), not as a clean-up of a connection.
        const bool failedDial = id->AwaitingHandshake;
        if (!failedDial)
            id->Peer->CleanedUpCount++;
        if (id->PeerExchangeManager)
            id->PeerExchangeManager->Dispose();
        // UploadingTo counts the peers we have unchoked. One that leaves unchoked must be taken
        // off, or it would occupy an upload slot for good.
        if (manager && !id->AmChoking())
            manager->SetUploadingTo(manager->UploadingTo() - 1);

        // Cleared before the receiver is stopped and the socket disposed: completions these set
        // off then find a null Connection and return, and a second queued clean-up does nothing.
        id->Connection = nullptr;
        id->NextRun.reset();
        if (id->Receiver) {
            id->Receiver->Stop();
            id->Receiver = nullptr;
        }
        connection->Dispose();

        if (manager) {
            auto& peers = manager->Peers();
            std::erase(peers.ConnectedPeers, id);
            EraseSame(peers.ActivePeers, id->Peer);
            const bool ourselves = engine && id->PeerID() == engine->PeerId();
            // A dial that ended before its handshake goes through the back-off and encryption
            // logic. An established connection returns to the front of AvailablePeers instead,
            // unless this clean-up has raised its count to 5, so one that keeps dropping is not
            // redialled without end.
            if (failedDial) {
                if (canReuse && !ourselves)
                    RequeueFailedDial(peers, id,
                                      engine ? engine->Settings()->AllowedEncryption.load()
                                             : EncryptionTypes::All);
            } else if (canReuse && !ourselves && !ContainsEqual(peers.AvailablePeers, *id->Peer) &&
                       id->Peer->CleanedUpCount < 5) {
                peers.AvailablePeers.insert(peers.AvailablePeers.begin(), id->Peer);
            }
        }
    } catch (const std::exception& e) {
        Logger::GetLogger().Error("Cleanup error: {0}", std::string(e.what()));
        // The exception may have come from a step before the socket was closed, such as the
        // picker. Receiver and connection are therefore released here if the normal path has not
        // done so.
        if (id->Receiver) {
            id->Receiver->Stop();
            id->Receiver = nullptr;
        }
        if (id->Connection) {
            id->Connection = nullptr;
            connection->Dispose();
        }
    }

    if (!manager)
        return;
    // Runs even after an error above, in its own try block, so a failing handler in the mode
    // cannot suppress the disconnect event that follows.
    try {
        if (const auto& mode = manager->Mode())
            mode->HandlePeerDisconnected(id);
    } catch (const std::exception& e) {
        Logger::GetLogger().Error("Peer disconnected handler error: {0}", std::string(e.what()));
    }
    manager->RaisePeerDisconnected(id, reason);
}

// Chooses between an immediate redial with the other kind of encryption and a wait in BusyPeers.
// The failure is recorded first, so MayRetry already takes this attempt into account.
void ConnectionManager::RequeueFailedDial(PeerManager& peers, const std::shared_ptr<PeerId>& id,
                                          EncryptionTypes engineAllows) {
    auto& peer = id->Peer;
    peer->ConnectionAttemptFailed(Clock::now());
    // A peer that insists on encryption hangs up on a plain handshake, one
    // that does not speak it breaks off the key exchange: unless its method
    // is known, the next dial offers the other. That one goes at once, as
    // long as the attempt before was not such a second try itself; else the
    // peer waits its back-off like a peer that refused the dial.
    const bool switched =
        id->UnansweredOffer && peer->OfferOtherEncryption(*id->UnansweredOffer, engineAllows);
    // Suppose an encrypted dial gets no answer and the offer can be switched: the flag is false,
    // so the peer is redialled at once and the flag becomes true. If the plain dial fails too, the
    // set flag forces the back-off and is cleared again. Two immediate tries therefore never
    // become a tight loop.
    const bool atOnce = switched && !peer->RedialledAtOnce && peer->MayRetry();
    peer->RedialledAtOnce = atOnce;
    // The peer may have been listed again while this dial was under way, and a second entry could
    // lead to two dials. The failure and the flag above are recorded all the same.
    if (ContainsEqual(peers.AvailablePeers, *peer) || ContainsEqual(peers.BusyPeers, *peer))
        return;
    if (atOnce)
        peers.AvailablePeers.insert(peers.AvailablePeers.begin(), peer);
    else
        peers.BusyPeers.push_back(peer); // kept there once it may not be dialled again
}

} // namespace Kelvane::Client
