// An IP address as the engine names hosts: IPv4 in full, IPv6 as a family and
// its words (no IPv6 text is parsed except "::1"). A small value; it keeps the
// host name text it was parsed from, so a resolved name can still be shown.
//
// The IPv4 value keeps the classic layout: the first octet is the least
// significant byte, so 127.0.0.1 is 0x0100007F.
#pragma once

#include "platform/AddressFamily.hpp"

#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::Platform {

class IPAddress {
public:
    // 0 .. 0xFFFFFFFF, else ArgumentOutOfRangeException naming "newAddress".
    explicit IPAddress(std::int64_t newAddress);
    // Taken as unsigned, unchecked.
    constexpr explicit IPAddress(std::uint32_t newAddress) : address_(newAddress) {}
    constexpr explicit IPAddress(std::int32_t newAddress)
        : address_(static_cast<std::uint32_t>(newAddress)) {}

    static const IPAddress Any;       // 0.0.0.0
    static const IPAddress Loopback;  // 127.0.0.1
    static const IPAddress Broadcast; // 255.255.255.255
    static const IPAddress None;      // 255.255.255.255

    // 4 bytes: IPv4, first byte first; 16 bytes: IPv6. Any other length is an
    // ArgumentException "Invalid address length".
    static IPAddress FromBytes(std::span<const std::uint8_t> address);

    // A dotted IPv4 text, "::1", or a host name resolved (blocking) to its first
    // IPv4 address. A name with only IPv6 addresses: InvalidOperationException
    // "unsupported IP format"; other IPv6 texts: NotSupportedException "IP
    // format is not supported"; a failed lookup: SocketException. The result
    // keeps the text as its host name. Never call on the GUI thread.
    static IPAddress Parse(std::string_view text);

    // Byte order of a 64/32/16-bit value swapped for the wire (big-endian).
    static std::int64_t HostToNetworkOrder(std::int64_t host);
    static std::int32_t HostToNetworkOrder(std::int32_t host);
    static std::int16_t HostToNetworkOrder(std::int16_t host);

    std::int64_t Address() const { return address_; }
    Kelvane::Platform::AddressFamily AddressFamily() const { return family_; }
    const std::optional<std::string>& HostName() const { return hostName_; }

    // 4 bytes (IPv4) or 16 bytes (IPv6), network order.
    std::vector<std::uint8_t> GetAddressBytes() const;
    // "127.0.0.1"; IPv6 in its standard text form.
    std::string ToString() const;
    // The host name this address was parsed from, else ToString().
    std::string GetHostName() const;

    // Same family and same address; the host name is not compared.
    bool Equals(const IPAddress& other) const;
    bool operator==(const IPAddress& other) const { return Equals(other); }

    // 224.0.0.0/4.
    bool IsMulticast() const;

    asio::ip::address ToAsio() const;
    static IPAddress FromAsio(const asio::ip::address& address);

private:
    std::int64_t address_ = 0;
    Kelvane::Platform::AddressFamily family_ = Kelvane::Platform::AddressFamily::InterNetwork;
    std::array<std::uint16_t, 8> numbers_{};
    std::optional<std::string> hostName_;
};

// Constant-initialised: safe to use from other static initialisers.
constinit inline const IPAddress IPAddress::Any{0u};
constinit inline const IPAddress IPAddress::Loopback{0x0100007Fu};
constinit inline const IPAddress IPAddress::Broadcast{0xFFFFFFFFu};
constinit inline const IPAddress IPAddress::None{0xFFFFFFFFu};

} // namespace Kelvane::Platform

template <> struct std::hash<Kelvane::Platform::IPAddress> {
    std::size_t operator()(const Kelvane::Platform::IPAddress& address) const noexcept;
};
