/*
 * Builds the event that announces a new peer connection and raises it to the subscribers. The
 * event's constructor refuses a null connection, and an outgoing one without a manager, before a
 * handler can see it.
 */
#include "engine/client/connections/PeerListener.hpp"

#include "engine/client/connections/IConnection.hpp"

namespace Kelvane::Client::Connections {

ConnectionReceivedEventArgs::ConnectionReceivedEventArgs(
    std::shared_ptr<Kelvane::Client::Peer> peer, std::shared_ptr<IConnection> connection,
    std::shared_ptr<Kelvane::Client::TorrentManager> manager)
    : TorrentEventArgs(std::move(manager)), connection_(std::move(connection)), peer_(std::move(peer)) {
    if (!connection_)
        throw Platform::ArgumentNullException("connection");
    // Asks the base class, because the manager parameter was moved into it and is empty by now.
    if (!connection_->IsIncoming() && !TorrentManager())
        throw Platform::InvalidOperationException(
            "An outgoing connection must specify the torrent manager it belongs to");
}

void PeerListener::RaiseConnectionReceived(std::shared_ptr<Kelvane::Client::Peer> peer,
                                           std::shared_ptr<IConnection> connection,
                                           std::shared_ptr<Kelvane::Client::TorrentManager> manager) {
    // With no subscriber the arguments are never built, so their checks do not run either.
    if (ConnectionReceived.Empty())
        return;
    const ConnectionReceivedEventArgs args(std::move(peer), std::move(connection), std::move(manager));
    ConnectionReceived.Raise(args);
}

} // namespace Kelvane::Client::Connections
