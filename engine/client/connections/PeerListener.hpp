// A listener for peer connections: every accepted connection is announced with
// ConnectionReceived, on the worker thread that accepted it. The listen manager
// handles it and posts its engine work to the engine loop (never waiting on it).
#pragma once

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/connections/Listener.hpp"
#include "platform/Exceptions.hpp"

#include <memory>
#include <utility>

namespace Kelvane::Client {
class Peer;
}

namespace Kelvane::Client::Connections {

class IConnection;

class ConnectionReceivedEventArgs : public TorrentEventArgs {
public:
    // An outgoing connection (one we opened) must name its torrent, else an
    // InvalidOperationException "An outgoing connection must specify the
    // torrent manager it belongs to". Incoming ones have none.
    ConnectionReceivedEventArgs(std::shared_ptr<Kelvane::Client::Peer> peer,
                                std::shared_ptr<IConnection> connection,
                                std::shared_ptr<Kelvane::Client::TorrentManager> manager);

    const std::shared_ptr<IConnection>& Connection() const { return connection_; }
    const std::shared_ptr<Kelvane::Client::Peer>& Peer() const { return peer_; }

private:
    std::shared_ptr<IConnection> connection_;
    std::shared_ptr<Kelvane::Client::Peer> peer_;
};

class PeerListener : public Listener {
public:
    Platform::Event<const ConnectionReceivedEventArgs&> ConnectionReceived;

protected:
    explicit PeerListener(Platform::IPEndPoint endpoint) : Listener(std::move(endpoint)) {}

    // Raises ConnectionReceived on the calling (accepting) thread.
    void RaiseConnectionReceived(std::shared_ptr<Kelvane::Client::Peer> peer,
                                 std::shared_ptr<IConnection> connection,
                                 std::shared_ptr<Kelvane::Client::TorrentManager> manager);
};

} // namespace Kelvane::Client::Connections
