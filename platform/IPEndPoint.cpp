/*
 * Turns an address and port pair into text, into asio endpoints and into a hash, and builds the
 * pair back from asio. A port is range-checked only on the way out to asio.
 */
#include "platform/IPEndPoint.hpp"

#include "platform/Exceptions.hpp"

namespace Kelvane::Platform {

namespace {

// Without the check the narrowing cast would wrap: 65536 would become port 0 and -1 would become
// 65535.
std::uint16_t CheckedPort(std::int32_t port) {
    if (port < 0 || port > 65535)
        throw ArgumentOutOfRangeException("port");
    return static_cast<std::uint16_t>(port);
}

} // namespace

// With port 80, ::1 gives "[::1]:80". The port is printed unchecked.
std::string IPEndPoint::ToString() const {
    // An IPv6 address is bracketed, or its last group would read as the port.
    if (Address.AddressFamily() == Kelvane::Platform::AddressFamily::InterNetworkV6)
        return "[" + Address.ToString() + "]:" + std::to_string(Port);
    return Address.ToString() + ":" + std::to_string(Port);
}

asio::ip::tcp::endpoint IPEndPoint::ToTcpEndpoint() const {
    return {Address.ToAsio(), CheckedPort(Port)};
}

asio::ip::udp::endpoint IPEndPoint::ToUdpEndpoint() const {
    return {Address.ToAsio(), CheckedPort(Port)};
}

// No check is needed here, since asio's port is already 16 bits wide.
IPEndPoint IPEndPoint::FromAsio(const asio::ip::tcp::endpoint& endpoint) {
    return {IPAddress::FromAsio(endpoint.address()), endpoint.port()};
}

IPEndPoint IPEndPoint::FromAsio(const asio::ip::udp::endpoint& endpoint) {
    return {IPAddress::FromAsio(endpoint.address()), endpoint.port()};
}

} // namespace Kelvane::Platform

std::size_t std::hash<Kelvane::Platform::IPEndPoint>::operator()(
    const Kelvane::Platform::IPEndPoint& endpoint) const noexcept {
    return std::hash<Kelvane::Platform::IPAddress>()(endpoint.Address) * 31 +
           std::hash<std::int32_t>()(endpoint.Port);
}
