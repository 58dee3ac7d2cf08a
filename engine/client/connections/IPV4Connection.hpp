// A peer connection over TCP/IPv4: an accepted socket (incoming), or a new
// socket to dial a peer's endpoint or its "tcp://host:port" address.
// ConnectionRegistry makes one for every "tcp" peer address.
#pragma once

#include "engine/client/connections/SocketConnection.hpp"

namespace Kelvane::Client::Connections {

class IPV4Connection final : public SocketConnection {
public:
    // An accepted socket; the remote endpoint is the socket's. Null is an
    // ArgumentNullException "socket".
    IPV4Connection(std::unique_ptr<Platform::Socket> socket, bool isIncoming);
    // Dials endpoint; no URI.
    explicit IPV4Connection(const Platform::IPEndPoint& endpoint);
    // Dials the URI's host and port, keeping the URI. A dotted address is the
    // endpoint at once; a host name is looked up when dialled (its first IPv4
    // address). A port outside 1 .. 65535 is an ArgumentException "uri".
    explicit IPV4Connection(const Platform::Uri& uri);
};

} // namespace Kelvane::Client::Connections
