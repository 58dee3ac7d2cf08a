// A peer connection over TCP/IPv6: an accepted IPv6 socket, or a new socket
// to dial an "ipv6://[address]:port" peer address (ConnectionRegistry's
// "ipv6" scheme). The allowed-fast set is made from IPv4 addresses only, so
// its AddressBytes are always 4 zero bytes.
#pragma once

#include "engine/client/connections/SocketConnection.hpp"

namespace Kelvane::Client::Connections {

class IPV6Connection final : public SocketConnection {
public:
    // Null: ArgumentNullException "socket"; a socket not of the IPv6 family:
    // ArgumentException "Not an IPV6 socket" ("socket").
    IPV6Connection(std::unique_ptr<Platform::Socket> socket, bool isIncoming);
    // A host that is not an IPv6 literal: ArgumentException "Uri is not an
    // IPV6 uri" ("uri"); a port outside 1 .. 65535: ArgumentException "uri".
    explicit IPV6Connection(const Platform::Uri& uri);

    std::vector<std::uint8_t> AddressBytes() const override { return std::vector<std::uint8_t>(4, 0); }
};

} // namespace Kelvane::Client::Connections
