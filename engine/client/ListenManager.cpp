/*
 * Takes each accepted connection from a bare socket to a peer that belongs to a torrent, or
 * disposes it. The listener's event starts the work on its own thread; after that, each step is a
 * task posted to the engine loop, so the torrent list and the peer are touched there. The PeerId
 * travels through the callbacks and carries the state: a cleared Connection means the peer has
 * been given up, and later steps test for that. The encryption check either yields the handshake
 * bytes itself or leaves them to be read next, and both paths meet in HandleHandshake. Callbacks
 * hold the manager weakly, so pending I/O doesn't keep it alive.
 */
#include "engine/client/ListenManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/PeerIO.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/encryption/EncryptorFactory.hpp"
#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/Software.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/TorrentState.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client {

// Ties a listener to the token needed to unsubscribe from it. The listener is held weakly, so
// being registered here doesn't prolong its life.
struct ListenManager::Registration {
    std::weak_ptr<Connections::PeerListener> Listener;
    Platform::Event<const Connections::ConnectionReceivedEventArgs&>::Token Token = 0;
};

namespace {

// Refuses a peer that belongs to no torrent yet: nothing but its connection
// exists to undo.
void Refuse(const std::shared_ptr<PeerId>& id) {
    // Moving the pointer out clears id->Connection before Dispose runs, so a second Refuse does
    // nothing and a callback that arrives late sees that the peer is gone.
    if (auto connection = std::move(id->Connection))
        connection->Dispose();
}

// Queues work for the engine loop. The lock is taken when the task runs, not when it is queued:
// the manager stays alive for the length of the work, and the work is dropped if the manager has
// gone by then.
void Post(const std::weak_ptr<ListenManager>& weak, std::function<void(ListenManager&)> work) {
    MainLoop::EngineLoop().QueueTask([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

} // namespace

ListenManager::ListenManager(std::weak_ptr<ClientEngine> engine) : engine_(std::move(engine)) {}

ListenManager::~ListenManager() {
    // A listener may outlive the manager, so its handler is removed here; one that has already
    // gone needs nothing.
    for (const auto& registration : listeners_)
        if (auto listener = registration->Listener.lock())
            listener->ConnectionReceived.Unsubscribe(registration->Token);
}

void ListenManager::Register(const std::shared_ptr<Connections::PeerListener>& listener) {
    if (!listener)
        throw Platform::ArgumentNullException("listener");
    auto registration = std::make_shared<Registration>();
    registration->Listener = listener;
    // weak_from_this works only once a shared_ptr owns the manager, so Register can't be called
    // from the constructor: the handler would hold an empty pointer and dispose every connection.
    std::weak_ptr<ListenManager> weak = weak_from_this();
    registration->Token =
        listener->ConnectionReceived.Subscribe([weak](const Connections::ConnectionReceivedEventArgs& args) {
            // The event can still fire while the manager is being destroyed. Nobody else would
            // take the connection then, so the handler closes it.
            if (auto self = weak.lock())
                self->ConnectionReceived(args);
            else if (args.Connection())
                args.Connection()->Dispose();
        });
    listeners_.push_back(std::move(registration));
}

void ListenManager::Unregister(const std::shared_ptr<Connections::PeerListener>& listener) {
    std::erase_if(listeners_, [&](const std::shared_ptr<Registration>& registration) {
        // An expired registration locks to null. Passing null therefore clears out the
        // registrations of dead listeners, while passing a live listener leaves those in place.
        if (registration->Listener.lock() != listener)
            return false;
        if (listener)
            listener->ConnectionReceived.Unsubscribe(registration->Token);
        return true;
    });
}

void ListenManager::ConnectionReceived(const Connections::ConnectionReceivedEventArgs& args) {
    const auto& connection = args.Connection();
    if (!connection)
        return;
    try {
        auto engine = engine_.lock();
        if (!engine || engine->Disposed() || !args.Peer()) {
            connection->Dispose();
            return;
        }
        // The ban check comes before anything is queued, so a banned peer costs the engine loop no
        // task.
        if (engine->ConnectionManager()->ShouldBanPeer(args.Peer())) {
            connection->Dispose();
            return;
        }
        Logger::Log(connection.get(), std::string_view("ListenManager - ConnectionReceived"));

        // This is the listener's thread: it hands the peer to the engine loop
        // and goes back to accepting, never waiting for the loop.
        std::weak_ptr<Kelvane::Client::ConnectionManager> connections = engine->ConnectionManager();
        // The peer, connection and torrent are copied into the task because args is only a
        // reference to the event's data, and the task runs after the handler has returned.
        Post(weak_from_this(), [connections, peer = args.Peer(), connection,
                                manager = args.TorrentManager()](ListenManager& self) {
            auto id = std::make_shared<PeerId>(peer, manager);
            id->Connection = connection;
            // Only an incoming connection has its handshake awaited here. An outgoing one goes to
            // the connection manager, which carries on with it.
            if (connection->IsIncoming()) {
                self.BeginCheckEncryption(id);
            } else if (auto connectionManager = connections.lock()) {
                connectionManager->ProcessFreshConnection(id);
            } else {
                Refuse(id);
            }
        });
    } catch (const std::exception& e) {
        // The exception stops here instead of passing into the listener that raised the event.
        Logger::Log(connection.get(), std::string_view(e.what()));
        connection->Dispose();
    }
}

void ListenManager::BeginCheckEncryption(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto engine = engine_.lock();
    if (!engine || !id->Connection) {
        Refuse(id);
        return;
    }
    try {
        // The torrents a peer may ask for; an encrypted handshake names its
        // torrent only through a hash of one of these.
        std::vector<Common::InfoHash> infoHashes;
        for (const auto& manager : engine->Torrents())
            infoHashes.push_back(manager->InfoHash());
        std::weak_ptr<ListenManager> weak = weak_from_this();
        // The callback does nothing but post, so the result is handled on the engine loop
        // whichever thread completes the check. Capturing id keeps the peer alive until then.
        Encryption::EncryptorFactory::BeginCheckEncryption(
            id, *engine->Settings(), static_cast<int>(Encryption::EncryptorFactory::HandshakeLength),
            [weak, id](const std::shared_ptr<Connections::AsyncResult>& result) {
                Post(weak, [id, result](ListenManager& self) { self.EndCheckEncryption(id, result); });
            },
            id, std::move(infoHashes));
    } catch (const std::exception& e) {
        Logger::Log(id->Connection.get(), std::string_view(e.what()));
        Refuse(id);
    }
}

void ListenManager::EndCheckEncryption(const std::shared_ptr<PeerId>& id,
                                       const std::shared_ptr<Connections::AsyncResult>& result) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    try {
        // The result is ended before the connection is tested, so this happens even for a peer
        // dropped while the check was running.
        const auto initialData = Encryption::EncryptorFactory::EndCheckEncryption(result);
        if (!id->Connection)
            return;
        // The check may already have consumed the peer's handshake. A standard one is 1 + 19 + 8 +
        // 20 + 20 = 68 bytes: with all 68 in hand it is decoded now, with 0 it is still to be read
        // from the connection, and a part of it, say 40, is an error.
        if (initialData.size() == static_cast<std::size_t>(Messages::HandshakeMessage::Length)) {
            auto message = std::make_shared<Messages::HandshakeMessage>(ClientEngine::SupportsFastPeer);
            message->Decode(initialData, 0, static_cast<int>(initialData.size()));
            HandleHandshake(id, message);
        } else if (!initialData.empty()) {
            throw Common::EncryptionException(
                "Argh. I can't handle this scenario. It also shouldn't happen. Ever.");
        } else {
            std::weak_ptr<ListenManager> weak = weak_from_this();
            PeerIO::EnqueueReceiveHandshake(
                id->Connection, id->Decryptor,
                [weak, id](bool succeeded, std::shared_ptr<Messages::HandshakeMessage> message) {
                    Post(weak, [id, succeeded, message = std::move(message)](ListenManager& self) {
                        self.HandshakeReceived(succeeded, message, id);
                    });
                });
        }
    } catch (const std::exception& e) {
        Logger::Log(id->Connection.get(), std::string_view(e.what()));
        Refuse(id);
    }
}

void ListenManager::HandshakeReceived(bool succeeded,
                                      const std::shared_ptr<Messages::HandshakeMessage>& message,
                                      const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    // The peer may have been dropped between the read finishing and this task running.
    if (!id->Connection)
        return;
    if (!succeeded || !message) {
        Refuse(id);
        return;
    }
    try {
        HandleHandshake(id, message);
    } catch (const std::exception&) {
        Logger::Log(id->Connection.get(),
                    std::string_view("ListenManager - Socket exception receiving handshake"));
        Refuse(id);
    }
}

void ListenManager::HandleHandshake(const std::shared_ptr<PeerId>& id,
                                    const std::shared_ptr<Messages::HandshakeMessage>& message) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    const auto* connection = id->Connection.get();
    // Logs first and refuses second, so the connection still exists when the line is written.
    auto reject = [&](std::string_view line) {
        Logger::Log(connection, line);
        Refuse(id);
    };
    try {
        auto engine = engine_.lock();
        if (!engine)
            throw Common::TorrentException("The engine has been disposed");
        if (message->ProtocolString != ClientIdentity::ProtocolName)
            throw Common::ProtocolException("Invalid protocol string in handshake");

        std::shared_ptr<TorrentManager> manager;
        for (const auto& candidate : engine->Torrents())
            if (candidate->InfoHash() == message->InfoHash)
                manager = candidate; // the last one registered wins
        if (!manager)
            return reject("ListenManager - Handshake requested nonexistant torrent");
        // A stopped torrent is still in the engine's list, so finding it by info hash isn't
        // enough.
        if (manager->State() == Common::TorrentState::Stopped)
            return reject("ListenManager - Handshake requested for torrent which is not running");
        if (!manager->Mode() || !manager->Mode()->CanAcceptConnections())
            return reject("ListenManager - Current mode does not support connections");

        // The peer must have its torrent before the mode handles the message, since the handshake
        // check compares the info hash with that of the torrent.
        id->Peer->PeerId = message->PeerId;
        id->SetTorrentManager(manager);

        const bool plain =
            std::dynamic_pointer_cast<Encryption::PlainTextEncryption>(id->Encryptor) != nullptr;
        // Plain text is refused only when the settings leave it out: with RC4Full alone allowed a
        // plain peer is turned away, with RC4Full and PlainText it goes on. The setting is read
        // for each handshake, so a change applies from the next one.
        if (plain && ClientEngine::SupportsEncryption &&
            !Encryption::HasFlag(engine->Settings()->AllowedEncryption.load(),
                                 Encryption::EncryptionTypes::PlainText))
            return reject("ListenManager - Encryption is required but was not active");

        // A failed check throws to the catch below, so our handshake is sent only to a peer that
        // passed.
        manager->Mode()->HandleMessage(id, message);
        Logger::Log(connection, std::string_view("ListenManager - Handshake successful handled"));
        id->SetClientApp(Software(message->PeerId));

        auto reply = std::make_shared<Messages::HandshakeMessage>(
            manager->InfoHash(), engine->PeerId(), std::string(ClientIdentity::ProtocolName),
            ClientEngine::SupportsFastPeer, ClientEngine::SupportsExtended);
        std::weak_ptr<Kelvane::Client::ConnectionManager> connections = engine->ConnectionManager();
        // The outcome of the send, good or bad, goes back through the engine loop to the
        // connection manager, which is held weakly while the send is pending.
        PeerIO::EnqueueSendMessage(id->Connection, id->Encryptor, std::move(reply), manager->UploadLimiter(),
                                   id->Monitor, manager->Monitor(), [connections, id](bool succeeded, int) {
                                       MainLoop::EngineLoop().QueueTask([connections, id, succeeded] {
                                           if (auto self = connections.lock())
                                               self->IncomingConnectionAccepted(succeeded, id);
                                       });
                                   });
    } catch (const std::exception& e) {
        reject(e.what());
    }
}

} // namespace Kelvane::Client
