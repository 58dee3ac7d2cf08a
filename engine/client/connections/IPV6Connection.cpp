/*
 * Checks the input of an IPv6 connection while the base's arguments are being built, so a wrong
 * socket or URI throws before any SocketConnection exists.
 */
#include "engine/client/connections/IPV6Connection.hpp"

#include "platform/Exceptions.hpp"

#include <asio/ip/address.hpp>

namespace Kelvane::Client::Connections {

using Platform::AddressFamily;
using Platform::IPAddress;
using Platform::IPEndPoint;
using Platform::Socket;

namespace {

// Owns the socket while checking it: a throw destroys the socket, success moves it on to the base.
// The null test must come first, as the family is read through the pointer.
std::unique_ptr<Socket> CheckedV6(std::unique_ptr<Socket> socket) {
    if (!socket)
        throw Platform::ArgumentNullException("socket");
    if (socket->AddressFamily() != AddressFamily::InterNetworkV6)
        throw Platform::ArgumentException("Not an IPV6 socket", "socket");
    return socket;
}

IPEndPoint V6Endpoint(const Platform::Uri& uri) {
    asio::error_code error;
    const auto address = asio::ip::make_address_v6(uri.Host(), error);
    if (error)
        throw Platform::ArgumentException("Uri is not an IPV6 uri", "uri");
    if (uri.Port() < 1 || uri.Port() > 65535)
        throw Platform::ArgumentException("The peer address has no valid port: " + uri.ToString(), "uri");
    return IPEndPoint(IPAddress::FromAsio(asio::ip::address(address)), uri.Port());
}

} // namespace

IPV6Connection::IPV6Connection(std::unique_ptr<Socket> socket, bool isIncoming)
    : SocketConnection(CheckedV6(std::move(socket)), isIncoming, std::nullopt, std::nullopt,
                       AddressFamily::InterNetworkV6) {}

IPV6Connection::IPV6Connection(const Platform::Uri& uri)
    : SocketConnection(std::make_unique<Socket>(AddressFamily::InterNetworkV6, Platform::SocketType::Stream,
                                                Platform::ProtocolType::Tcp),
                       false, V6Endpoint(uri), uri, AddressFamily::InterNetworkV6) {}

} // namespace Kelvane::Client::Connections
