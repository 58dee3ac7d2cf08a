/*
 * Turns text, raw bytes or asio addresses into one value type and back, and blocks on a DNS lookup
 * when the text is a host name. An IPv4 address is held as one number with its first octet in the
 * lowest byte, an IPv6 address as eight 16-bit groups. Parse tries a dotted quad, then an IPv6
 * literal, then the resolver, and its results pass through FromBytes or are the Loopback constant.
 * ToString, ToAsio and the hash's IPv6 branch read the address back through GetAddressBytes, so
 * that layout must stay the mirror of FromBytes.
 */
#include "platform/IPAddress.hpp"

#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/SocketError.hpp"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <bit>
#include <charconv>

namespace Kelvane::Platform {

namespace {

// Strict dotted quad: four decimal parts of one to three digits, each 0..255.
std::optional<std::array<std::uint8_t, 4>> ParseDottedQuad(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (true) {
        // With no further dot, find gives npos and min turns it into the text's end, which marks
        // the last part. "1.2.3.4." does not end at its fourth part: the loop runs once more and
        // is refused there.
        const std::size_t dot = std::min(text.find('.', pos), text.size());
        const std::string_view digits = text.substr(pos, dot - pos);
        // The part == 4 test comes before the write to bytes[part++] and keeps a fifth part out of
        // the array. With one to three digits guaranteed, from_chars cannot fail or overflow, and
        // leading zeros stay decimal: "010" is 10.
        if (part == 4 || digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        unsigned value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value > 255)
            return std::nullopt;
        bytes[part++] = static_cast<std::uint8_t>(value);
        if (dot == text.size())
            break;
        pos = dot + 1;
    }
    if (part != 4)
        return std::nullopt;
    return bytes;
}

// The resolver would take "10.1" or "3232235777" for addresses in the old
// shorthand forms; a text of digits and dots that is no dotted quad is refused
// instead.
bool LooksNumeric(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Blocks the calling thread until the resolver answers. The first IPv4 or IPv4-mapped entry in the
// resolver's order wins; a host with only true IPv6 addresses ends in InvalidOperationException, a
// failed lookup in SocketException.
IPAddress ResolveToIPv4(const std::string& host) {
    asio::ip::udp::resolver resolver(IoPool::Instance().Context());
    asio::error_code error;
    // No address-configured flag: "localhost" must resolve on a machine whose
    // only interface is the loopback (tests run in such namespaces).
    const auto results = resolver.resolve(host, "0", asio::ip::resolver_base::flags(), error);
    if (error)
        throw SocketException(ToSystemError(error));
    // Linux lists IPv6 answers first; the engine speaks IPv4.
    for (const auto& entry : results) {
        const asio::ip::address address = entry.endpoint().address();
        if (address.is_v4())
            return IPAddress::FromAsio(address);
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            return IPAddress::FromAsio(address);
    }
    throw InvalidOperationException("unsupported IP format");
}

} // namespace

IPAddress::IPAddress(std::int64_t newAddress) : address_(newAddress) {
    if (newAddress < 0 || newAddress > 0xFFFFFFFFLL)
        throw ArgumentOutOfRangeException("newAddress");
}

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> address) {
    if (address.size() == 4) {
        // Each octet is widened to unsigned before the shift. A last octet of 128 or more would
        // otherwise reach the sign bit of an int and give a negative number, which the constructor
        // rejects.
        return IPAddress(
            static_cast<std::uint32_t>(address[0]) | static_cast<std::uint32_t>(address[1]) << 8 |
            static_cast<std::uint32_t>(address[2]) << 16 | static_cast<std::uint32_t>(address[3]) << 24);
    }
    if (address.size() == 16) {
        IPAddress result(0u);
        result.family_ = Kelvane::Platform::AddressFamily::InterNetworkV6;
        // Each group joins two bytes, high byte first: 0x20, 0x01 becomes 0x2001.
        for (std::size_t i = 0; i < 8; ++i)
            result.numbers_[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
        return result;
    }
    throw ArgumentException("Invalid address length", "address");
}

// The order of the tests matters: "10.1" is no quad but looks numeric, so it throws
// FormatException before the resolver can see it. Of the IPv6 literals only ::1 is accepted, and
// it yields Loopback; others throw NotSupportedException.
IPAddress IPAddress::Parse(std::string_view text) {
    if (text.empty())
        throw ArgumentException("The host name is empty", "text");
    std::string host(text);
    IPAddress result = [&] {
        if (const auto quad = ParseDottedQuad(text))
            return FromBytes(*quad);
        if (LooksNumeric(text))
            throw FormatException("An invalid IP address was specified.");
        if (text.find(':') != std::string_view::npos) {
            // URI hosts come bracketed: "[::1]".
            std::string_view literal = text;
            if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
                literal = literal.substr(1, literal.size() - 2);
            asio::error_code error;
            const auto v6 = asio::ip::make_address_v6(std::string(literal), error);
            if (!error && v6.is_loopback())
                return Loopback;
            throw NotSupportedException("IP format is not supported");
        }
        return ResolveToIPv4(host);
    }();
    // The lambda returns by value, so the name is set on a copy and not on Loopback itself. The
    // text is kept as given, brackets included.
    result.hostName_ = std::move(host);
    return result;
}

// On a little-endian machine the bytes are reversed, so a second call restores the value. In the
// 16-bit overload, 80 (0x0050) becomes 0x5000, or 20480.
std::int64_t IPAddress::HostToNetworkOrder(std::int64_t host) {
    if constexpr (std::endian::native == std::endian::big)
        return host;
    return static_cast<std::int64_t>(__builtin_bswap64(static_cast<std::uint64_t>(host)));
}

std::int32_t IPAddress::HostToNetworkOrder(std::int32_t host) {
    if constexpr (std::endian::native == std::endian::big)
        return host;
    return static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(host)));
}

std::int16_t IPAddress::HostToNetworkOrder(std::int16_t host) {
    if constexpr (std::endian::native == std::endian::big)
        return host;
    return static_cast<std::int16_t>(__builtin_bswap16(static_cast<std::uint16_t>(host)));
}

std::vector<std::uint8_t> IPAddress::GetAddressBytes() const {
    if (family_ == Kelvane::Platform::AddressFamily::InterNetworkV6) {
        std::vector<std::uint8_t> bytes(16);
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(numbers_[i] >> 8);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(numbers_[i]);
        }
        return bytes;
    }
    // The low byte comes out first, which gives the octets in written order: 0x0A01A8C0 yields
    // 192, 168, 1, 10.
    const auto value = static_cast<std::uint32_t>(address_);
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::string IPAddress::ToString() const {
    if (family_ == Kelvane::Platform::AddressFamily::InterNetworkV6)
        return ToAsio().to_string();
    const auto bytes = GetAddressBytes();
    std::string text;
    text.reserve(15);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

// Gives the text that Parse was handed, or the numeric form for an address made another way.
std::string IPAddress::GetHostName() const {
    return hostName_ ? *hostName_ : ToString();
}

// The host name takes no part, so a parsed name equals the numeric address it resolved to. The
// hash leaves it out too, as equal addresses must hash alike.
bool IPAddress::Equals(const IPAddress& other) const {
    if (family_ != other.family_)
        return false;
    if (family_ == Kelvane::Platform::AddressFamily::InterNetworkV6)
        return numbers_ == other.numbers_;
    return address_ == other.address_;
}

bool IPAddress::IsMulticast() const {
    if (family_ == Kelvane::Platform::AddressFamily::InterNetworkV6)
        return (numbers_[0] >> 8) == 0xFF;
    // The first octet sits in the low byte, so this tests for 224 to 239: 239 is 0xEF, and masked
    // with 0xF0 it is 0xE0.
    return (address_ & 0xF0) == 0xE0;
}

asio::ip::address IPAddress::ToAsio() const {
    if (family_ == Kelvane::Platform::AddressFamily::InterNetworkV6) {
        asio::ip::address_v6::bytes_type bytes{};
        const auto raw = GetAddressBytes();
        std::copy(raw.begin(), raw.end(), bytes.begin());
        return asio::ip::address_v6(bytes);
    }
    asio::ip::address_v4::bytes_type bytes{};
    const auto raw = GetAddressBytes();
    std::copy(raw.begin(), raw.end(), bytes.begin());
    return asio::ip::address_v4(bytes);
}

IPAddress IPAddress::FromAsio(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return FromBytes(bytes);
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
        return FromBytes(bytes);
    }
    // to_bytes carries no scope id, so link-local addresses that differ only in scope become equal
    // here.
    const auto bytes = v6.to_bytes();
    return FromBytes(bytes);
}

} // namespace Kelvane::Platform

std::size_t std::hash<Kelvane::Platform::IPAddress>::operator()(
    const Kelvane::Platform::IPAddress& address) const noexcept {
    std::size_t seed = std::hash<std::int64_t>()(address.Address());
    if (address.AddressFamily() == Kelvane::Platform::AddressFamily::InterNetworkV6) {
        // IPv6 addresses from FromBytes share the number 0, so the bytes are mixed in to tell them
        // apart. The multiplication may wrap, which is well defined for size_t.
        for (const std::uint8_t byte : address.GetAddressBytes())
            seed = seed * 31 + byte;
    }
    return seed;
}
