/*
 * Receives announces on a UDP socket and turns them into peers of the engine's torrents. Start
 * builds the socket and hands it to client_ once it runs; Stop and the destructor take it out
 * again. Each datagram goes through HandleDatagram, which parses it, drops our own and recent
 * repeats under mutex_, and queues the rest as a task on the engine's main loop. Only weak
 * references to the listener and the engine are held along the way, so a late datagram or task
 * keeps neither alive.
 */
#include "nat/LocalPeerListener.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "nat/LocalPeerAnnounce.hpp"
#include "nat/LocalPeerManager.hpp"
#include "platform/LogFailure.hpp"
#include "platform/UdpClient.hpp"

namespace Kelvane::NAT {

LocalPeerListener::LocalPeerListener(std::weak_ptr<Client::ClientEngine> engine)
    : LocalPeerListener(std::move(engine),
                        Platform::IPEndPoint(Platform::IPAddress::Parse(LocalPeerAnnounce::Group),
                                             LocalPeerAnnounce::GroupPort)) {}

LocalPeerListener::LocalPeerListener(std::weak_ptr<Client::ClientEngine> engine,
                                     Platform::IPEndPoint endpoint)
    : Listener(std::move(endpoint)), engine_(std::move(engine)) {}

LocalPeerListener::~LocalPeerListener() {
    std::unique_ptr<Platform::UdpClient> client;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock but disposed after it, so Dispose never runs while holding the
        // mutex that HandleDatagram also takes.
        client = std::move(client_);
    }
    if (client)
        client->Dispose();
}

void LocalPeerListener::Start() {
    if (Status() == Client::Connections::ListenerStatus::Listening)
        return;
    auto client = std::make_unique<Platform::UdpClient>(EndPoint());
    // Needs the listener to be owned by a shared_ptr: otherwise this reference is empty and the
    // handler ignores every datagram.
    std::weak_ptr<LocalPeerListener> weak = weak_from_this();
    // Subscribed before the socket starts, so that no early datagram arrives without a handler.
    client->MessageReceived.Subscribe(
        [weak](std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& sender) {
            if (auto self = weak.lock())
                self->HandleDatagram(datagram, sender);
        });
    try {
        client->Start();
    } catch (...) {
        Platform::LogCurrentFailure("Local peer discovery cannot listen: ");
        // This client never reached client_, so it is cleaned up here. The status is not
        // Listening, so a later Start tries again with a new socket.
        client->Dispose();
        SetStatus(Client::Connections::ListenerStatus::PortNotFree);
        return;
    }
    // Port 0 let the system choose: the endpoint tells which.
    if (const auto bound = client->BoundEndPoint(); bound && EndPoint().Port == 0)
        ChangeEndpoint(Platform::IPEndPoint(EndPoint().Address, bound->Port));
    {
        std::lock_guard lock(mutex_);
        client_ = std::move(client);
    }
    SetStatus(Client::Connections::ListenerStatus::Listening);
}

void LocalPeerListener::Stop() {
    if (Status() == Client::Connections::ListenerStatus::NotListening)
        return;
    std::unique_ptr<Platform::UdpClient> client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(client_);
    }
    // Also reached after a failed Start: client_ is then null and only the PortNotFree status is
    // reset.
    SetStatus(Client::Connections::ListenerStatus::NotListening);
    if (client)
        client->Dispose();
}

void LocalPeerListener::HandleDatagram(std::span<const std::uint8_t> datagram,
                                       const Platform::IPEndPoint& sender) {
    try {
        const auto announce = LocalPeerAnnounce::Parse(
            std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
        // Our cookie is 16 hex digits, so an announce without a cookie, read as an empty string,
        // never matches it and is handled like any other.
        if (!announce || announce->Cookie == LocalPeerManager::Cookie())
            return;
        // The address comes from the datagram but the port from its Port header, because the UDP
        // source port is not where the sender takes peer connections.
        const auto peerUri = Platform::Uri::TryCreate("tcp://" + sender.Address.ToString() + ":" +
                                                      std::to_string(announce->Port));
        if (!peerUri)
            return;
        std::vector<Common::InfoHash> wanted;
        {
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            // Forget what is old, so a stream of strangers cannot grow the map.
            std::erase_if(lastTaken_,
                          [&](const auto& entry) { return now - entry.second >= RepeatInterval; });
            for (const auto& hash : announce->InfoHashes) {
                // emplace leaves an existing time untouched, so ignored repeats do not extend the
                // wait. Taken at 0 s, an announce is ignored at 9 s and taken again at 10 s. A
                // hash listed twice in one datagram is also taken once.
                auto [entry, fresh] = lastTaken_.emplace(sender.Address.ToString() + "/" + hash.ToHex(), now);
                if (fresh)
                    wanted.push_back(hash);
            }
        }
        if (wanted.empty())
            return;
        std::weak_ptr<Client::ClientEngine> weakEngine = engine_;
        // The task captures copies and not the listener, which may be gone by the time it runs.
        // The engine may be gone or disposed too, hence the checks at its start.
        Client::ClientEngine::MainLoop().QueueTask([weakEngine, wanted, uri = *peerUri] {
            auto engine = weakEngine.lock();
            if (!engine || engine->Disposed())
                return;
            for (const auto& manager : engine->Torrents()) {
                if (std::find(wanted.begin(), wanted.end(), manager->InfoHash()) == wanted.end())
                    continue;
                if (manager->Torrent() && manager->Torrent()->IsPrivate())
                    continue;
                auto peer = std::make_shared<Client::Peer>("", uri);
                const int added = manager->AddPeers(std::span<const std::shared_ptr<Client::Peer>>(&peer, 1));
                // Raised whatever AddPeers returned, so listeners also hear of a peer that was not
                // added; the last argument is the one peer offered.
                manager->RaisePeersFound(
                    std::make_shared<const Client::LocalPeersAddedEventArgs>(manager, added, 1));
            }
        });
    } catch (...) {
        // A datagram from anyone: whatever it does, it is dropped.
    }
}

} // namespace Kelvane::NAT
