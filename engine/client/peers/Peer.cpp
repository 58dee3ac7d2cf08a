/*
 * Builds peers from the two forms a bencoded peer list can hold, dictionaries and packed 6-byte
 * IPv4 entries, and writes the packed form back. Dictionary fields pass through the helpers above
 * the class code, which check address and port before a URI is made, so a bad entry yields no peer
 * instead of an exception. The rest is dialling state: failures push the next attempt further
 * away, the encryption offer can be switched between attempts, and a successful handshake clears
 * the failures and settles the encryption.
 */
#include "engine/client/peers/Peer.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "platform/Exceptions.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace Kelvane::Client {

namespace {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedNumber;
using BEncoding::BEncodedString;

// "a.b.c.d" with four decimal numbers of at most 255: the hosts a compact
// entry can be written for.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        // A dot is required before every number but the first, so "1.2.3" fails here with p
        // already at the end.
        if (i > 0) {
            if (p == end || *p != '.')
                return std::nullopt;
            ++p;
        }
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // The length limit refuses padded forms such as "0001", which the value check alone would
        // let through as 1.
        if (ec != std::errc() || next == p || next - p > 3 || value > 255)
            return std::nullopt;
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        p = next;
    }
    if (p != end)
        return std::nullopt;
    return bytes;
}

// A host name as trackers give it: letters, digits, '-' and '.', nothing
// that could change the meaning of the URI built around it.
bool IsHostName(std::string_view text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-')
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.'))
            return false;
    return true;
}

// The text of a string value, "" for anything else.
std::string TextOf(const BEncodedDictionary& dictionary, std::string_view key) {
    if (auto value = dictionary.GetAs<BEncodedString>(key))
        return value->Text();
    return {};
}

// The port of a dictionary peer: a number, or digits as text, from 1 to 65535.
std::optional<int> PortOf(const BEncodedDictionary& dictionary) {
    // Kept in 64 bits until the range check, so a huge number such as 4294967297 is refused rather
    // than cut down to port 1.
    std::int64_t port = -1;
    if (auto number = dictionary.GetAs<BEncodedNumber>("port")) {
        port = number->Number();
    } else if (auto text = dictionary.GetAs<BEncodedString>("port")) {
        const auto view = text->TextView();
        auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), port);
        // The whole text must be digits: "6881x" stops early and is refused. A minus sign does
        // parse, and the range check below then rejects the value.
        if (ec != std::errc() || end != view.data() + view.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<int>(port);
}

// The connection URI of a dictionary peer, or none when its address cannot
// be dialled (a missing or malformed "ip" or "port").
std::optional<Platform::Uri> UriOf(const BEncodedDictionary& dictionary) {
    auto ip = dictionary.GetAs<BEncodedString>("ip");
    auto port = PortOf(dictionary);
    if (!ip || !port)
        return std::nullopt;
    const std::string host(ip->TextView());
    const std::string portText = std::to_string(*port);
    if (ParseIPv4(host))
        return Platform::Uri::TryCreate("tcp://" + host + ":" + portText);
    // A colon cannot occur in a host name or an IPv4 address, so it marks the text as IPv6.
    if (host.find(':') != std::string::npos) {
        std::error_code error;
        // The overload with an error code reports a malformed address without throwing, so Decode
        // can go on to the next entry.
        const auto address = asio::ip::make_address_v6(host, error);
        if (error)
            return std::nullopt;
        // The brackets keep the colons of the address apart from the one before the port.
        return Platform::Uri::TryCreate("ipv6://[" + address.to_string() + "]:" + portText);
    }
    if (IsHostName(host))
        return Platform::Uri::TryCreate("tcp://" + host + ":" + portText);
    return std::nullopt;
}

// Returns null when no URI can be built. A missing peer id is no obstacle: the peer then gets an
// empty one, which Equals treats specially. "peer id" wins over "peer_id" when both are present.
std::shared_ptr<Peer> DecodeDictionary(const BEncodedDictionary& dictionary) {
    auto uri = UriOf(dictionary);
    if (!uri)
        return nullptr;
    std::string peerId;
    if (dictionary.ContainsKey("peer id"))
        peerId = TextOf(dictionary, "peer id");
    else if (dictionary.ContainsKey("peer_id"))
        peerId = TextOf(dictionary, "peer_id");
    return std::make_shared<Peer>(std::move(peerId), std::move(*uri));
}

} // namespace

// Both encryption fields start with the same set. OfferOtherEncryption later narrows
// AllowedEncryption but picks from OfferableEncryption, so a narrowed offer can still be switched
// back.
Peer::Peer(std::string peerId, Platform::Uri connectionUri, Encryption::EncryptionTypes allowedEncryption)
    : ConnectionUri(std::move(connectionUri)), AllowedEncryption(allowedEncryption),
      PeerId(std::move(peerId)), OfferableEncryption(allowedEncryption) {}

// The wait doubles with each failure up to a minute: 2, 4, 8, 16 and 32 s for failures 1 to 5,
// then 60 s, since the sixth would give 64.
std::chrono::seconds Peer::RetryDelay(int failedAttempts) {
    constexpr std::chrono::seconds first{2};
    constexpr std::chrono::seconds longest{60};
    if (failedAttempts <= 1)
        return first;
    // 2 s << 5 is already past the cap; shifting further gains nothing.
    const int doublings = std::min(failedAttempts - 1, 5);
    return std::min(longest, first * (1 << doublings));
}

void Peer::ConnectionAttemptFailed(std::chrono::steady_clock::time_point now) {
    // Counted before the delay is computed, so the first failure after a reset passes 1 and waits
    // 2 s.
    ++FailedConnectionAttempts;
    NextConnectionAttempt = now + RetryDelay(FailedConnectionAttempts);
}

// Switches the next offer to the kind not just tried and returns whether that changed anything.
// With plain text and RC4Full both possible, a failed encrypted offer leaves PlainText alone; a
// second call with true finds that already set and returns false. After a completed handshake the
// offer stays as it is.
bool Peer::OfferOtherEncryption(bool offeredEncryption, Encryption::EncryptionTypes engineAllows) {
    using Encryption::EncryptionTypes;
    constexpr auto anyRC4 = EncryptionTypes::RC4Full | EncryptionTypes::RC4Header;
    if (EncryptionKnown)
        return false;
    // What the peer may be offered is cut down to what the engine allows, so the switch cannot
    // pick a kind the engine has turned off.
    const auto possible = OfferableEncryption & engineAllows;
    const auto other = offeredEncryption ? (possible & EncryptionTypes::PlainText) : (possible & anyRC4);
    if (other == EncryptionTypes::None || other == AllowedEncryption)
        return false;
    AllowedEncryption = other;
    return true;
}

void Peer::HandshakeSucceeded() {
    FailedConnectionAttempts = 0;
    // Back to the clock's epoch, which removes the delay set by ConnectionAttemptFailed.
    NextConnectionAttempt = {};
    RedialledAtOnce = false;
    EncryptionKnown = true;
}

std::vector<std::shared_ptr<Peer>> Peer::Decode(const BEncoding::BEncodedList& peers) {
    std::vector<std::shared_ptr<Peer>> result;
    for (const auto& item : peers) {
        if (const auto* dictionary = item->As<BEncodedDictionary>()) {
            // One bad entry costs that entry only, not the peers around it.
            if (auto peer = DecodeDictionary(*dictionary))
                result.push_back(std::move(peer));
        } else if (const auto* compact = item->As<BEncodedString>()) {
            // One string in the list may pack several peers, so all that it decodes to are
            // appended. Items that are neither dictionary nor string are passed over.
            auto decoded = DecodeCompact(compact->Bytes());
            result.insert(result.end(), std::make_move_iterator(decoded.begin()),
                          std::make_move_iterator(decoded.end()));
        }
    }
    return result;
}

std::vector<std::shared_ptr<Peer>> Peer::DecodeCompact(std::span<const std::uint8_t> compact) {
    std::vector<std::shared_ptr<Peer>> result;
    result.reserve(compact.size() / 6);
    // Only whole entries are read: 20 bytes give three peers, and the last two bytes are ignored.
    for (std::size_t i = 0; i + 6 <= compact.size(); i += 6) {
        const auto* entry = compact.data() + i;
        // The port is in network byte order, high byte first: 0x1A and 0xE1 give 6881.
        const int port = entry[4] << 8 | entry[5];
        const std::string text = "tcp://" + std::to_string(entry[0]) + "." + std::to_string(entry[1]) + "." +
                                 std::to_string(entry[2]) + "." + std::to_string(entry[3]) + ":" +
                                 std::to_string(port);
        // Four numbers and a port always form a valid URI.
        result.push_back(std::make_shared<Peer>(std::string(), Platform::Uri::Parse(text)));
    }
    return result;
}

void Peer::WriteCompact(std::span<std::uint8_t> buffer, int offset) const {
    // The order matters: a negative offset is refused before the cast, and one past the end before
    // the subtraction, which would otherwise wrap to a huge size. Exactly 6 bytes left is enough.
    if (offset < 0 || static_cast<std::size_t>(offset) > buffer.size() ||
        buffer.size() - static_cast<std::size_t>(offset) < 6)
        throw Platform::ArgumentException("The compact peer does not fit in the buffer", "offset");
    // Address and port are checked before the first byte is written, so a peer that cannot be
    // packed leaves the buffer untouched.
    const auto address = ParseIPv4(ConnectionUri.Host());
    const int port = ConnectionUri.Port();
    if (!address || port < 0 || port > 65535)
        throw Platform::ArgumentException("Only IPv4 peers have a compact form", "peer");
    auto* out = buffer.data() + offset;
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = (*address)[i];
    // High byte first, matching DecodeCompact: 6881 is written as 26 and 225.
    out[4] = static_cast<std::uint8_t>(port >> 8);
    out[5] = static_cast<std::uint8_t>(port);
}

bool Peer::Equals(const Peer& other) const {
    if (this == &other)
        return true;
    // Hosts decide only when neither side has an id. With one id missing, the comparison below is
    // between empty and non-empty text and gives false, even for the same host.
    if (PeerId.empty() && other.PeerId.empty())
        return ConnectionUri.Host() == other.ConnectionUri.Host();
    return PeerId == other.PeerId;
}

std::size_t Peer::GetHashCode() const {
    return std::hash<std::string>()(ConnectionUri.Host());
}

} // namespace Kelvane::Client
