// The answering side of connection set-up: takes the connections the peer
// listener accepts, runs the encryption negotiation, receives and checks the
// peer's handshake, finds the torrent by info hash, replies with our handshake
// and hands the peer to ConnectionManager::IncomingConnectionAccepted. One per
// ClientEngine. Log lines start with "ListenManager - ".
//
// The accept handler runs on the listener's thread and never waits on the
// engine loop: it posts the rest (which reads the torrent list) to the loop.
// Until a torrent is found the peer belongs to none, so a refusal only
// disposes the connection.
#pragma once

#include <memory>
#include <vector>

namespace Kelvane::Client::Connections {
class AsyncResult;
class ConnectionReceivedEventArgs;
class PeerListener;
} // namespace Kelvane::Client::Connections
namespace Kelvane::Client::Messages {
class HandshakeMessage;
}

namespace Kelvane::Client {

class ClientEngine;
class PeerId;

class ListenManager : public std::enable_shared_from_this<ListenManager> {
public:
    explicit ListenManager(std::weak_ptr<ClientEngine> engine);
    ~ListenManager();
    ListenManager(const ListenManager&) = delete;
    ListenManager& operator=(const ListenManager&) = delete;

    // Handles the listener's connections from now on; null is an
    // ArgumentNullException "listener".
    void Register(const std::shared_ptr<Connections::PeerListener>& listener);
    void Unregister(const std::shared_ptr<Connections::PeerListener>& listener);

private:
    // On the listener's thread.
    void ConnectionReceived(const Connections::ConnectionReceivedEventArgs& args);
    // The rest on the engine loop.
    void BeginCheckEncryption(const std::shared_ptr<PeerId>& id);
    void EndCheckEncryption(const std::shared_ptr<PeerId>& id,
                            const std::shared_ptr<Connections::AsyncResult>& result);
    void HandshakeReceived(bool succeeded, const std::shared_ptr<Messages::HandshakeMessage>& message,
                           const std::shared_ptr<PeerId>& id);
    void HandleHandshake(const std::shared_ptr<PeerId>& id,
                         const std::shared_ptr<Messages::HandshakeMessage>& message);

    struct Registration;
    std::weak_ptr<ClientEngine> engine_;
    std::vector<std::shared_ptr<Registration>> listeners_;
};

} // namespace Kelvane::Client
