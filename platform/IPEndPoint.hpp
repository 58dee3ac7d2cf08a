// An address and a port: where a peer, tracker or DHT node is reached, and
// where a listener binds. A small value, compared by address and port.
//
// ToTcpEndpoint/ToUdpEndpoint turn it into what asio connects or binds to;
// they check the port, since it may have come from the network.
#pragma once

#include "platform/EndPoint.hpp"
#include "platform/IPAddress.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace Kelvane::Platform {

class IPEndPoint : public EndPoint {
public:
    IPEndPoint() : Address(IPAddress::Any) {}
    IPEndPoint(IPAddress address, std::int32_t port) : Address(std::move(address)), Port(port) {}

    IPAddress Address;
    std::int32_t Port = 0;

    // "10.0.0.1:6881".
    std::string ToString() const;

    bool operator==(const IPEndPoint& other) const { return Address == other.Address && Port == other.Port; }

    // ArgumentOutOfRangeException naming "port" outside 0 .. 65535.
    asio::ip::tcp::endpoint ToTcpEndpoint() const;
    asio::ip::udp::endpoint ToUdpEndpoint() const;
    static IPEndPoint FromAsio(const asio::ip::tcp::endpoint& endpoint);
    static IPEndPoint FromAsio(const asio::ip::udp::endpoint& endpoint);
};

} // namespace Kelvane::Platform

template <> struct std::hash<Kelvane::Platform::IPEndPoint> {
    std::size_t operator()(const Kelvane::Platform::IPEndPoint& endpoint) const noexcept;
};
