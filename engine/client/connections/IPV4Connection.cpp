/*
 * Prepares what the SocketConnection base needs for IPv4: an accepted socket passed through, or a
 * new TCP stream socket with the peer's endpoint, or its URI, host and port.
 */
#include "engine/client/connections/IPV4Connection.hpp"

#include "platform/Exceptions.hpp"

#include <asio/ip/address.hpp>

namespace Kelvane::Client::Connections {

using Platform::AddressFamily;
using Platform::IPAddress;
using Platform::IPEndPoint;
using Platform::Socket;

namespace {

std::unique_ptr<Socket> NewSocket(AddressFamily family) {
    return std::make_unique<Socket>(family, Platform::SocketType::Stream, Platform::ProtocolType::Tcp);
}

int CheckedPort(const Platform::Uri& uri) {
    // Ports 1 and 65535 pass; 0 and 65536 throw.
    if (uri.Port() < 1 || uri.Port() > 65535)
        throw Platform::ArgumentException("The peer address has no valid port: " + uri.ToString(), "uri");
    return uri.Port();
}

// A literal address is used as it is; anything else is a name to look up.
std::optional<IPEndPoint> LiteralEndpoint(const Platform::Uri& uri) {
    // With an error code the parse does not throw, so a host name yields nullopt instead of an
    // exception.
    asio::error_code error;
    const auto address = asio::ip::make_address(uri.Host(), error);
    if (error)
        return std::nullopt;
    return IPEndPoint(IPAddress::FromAsio(address), CheckedPort(uri));
}

} // namespace

IPV4Connection::IPV4Connection(std::unique_ptr<Socket> socket, bool isIncoming)
    : SocketConnection(std::move(socket), isIncoming, std::nullopt, std::nullopt,
                       AddressFamily::InterNetwork) {}

IPV4Connection::IPV4Connection(const IPEndPoint& endpoint)
    : SocketConnection(NewSocket(AddressFamily::InterNetwork), false, endpoint, std::nullopt,
                       AddressFamily::InterNetwork) {}

// A name leaves the endpoint empty, so host and port go along for the later lookup. CheckedPort is
// called here too because LiteralEndpoint checks the port only for literals.
IPV4Connection::IPV4Connection(const Platform::Uri& uri)
    : SocketConnection(NewSocket(AddressFamily::InterNetwork), false, LiteralEndpoint(uri), uri,
                       AddressFamily::InterNetwork, uri.Host(), CheckedPort(uri)) {}

} // namespace Kelvane::Client::Connections
