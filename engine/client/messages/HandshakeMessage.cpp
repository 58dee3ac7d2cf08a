/*
 * Reads and writes the fixed-size handshake that opens a connection: a length byte, the protocol
 * name, 8 reserved bytes, the info hash and the peer id. Unlike the other messages it has no
 * length prefix or message id, so both directions work from fixed positions. The two feature flags
 * are single bits in the reserved bytes, and Encode and Decode must agree on where they are.
 */
#include "engine/client/messages/HandshakeMessage.hpp"

#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/TextEncoding.hpp"

#include <cstring>
#include <functional>
#include <string_view>

namespace Kelvane::Client::Messages {

namespace {

constexpr int ProtocolLength = static_cast<int>(ClientIdentity::ProtocolName.size());
constexpr int PeerIdLength = 20;

// A view, not a copy: it is valid only as long as the receive buffer, so Decode converts it to an
// owned string at once.
std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

// For receiving: the peer id stays empty until Decode fills it, and Encode would refuse the
// message before that.
HandshakeMessage::HandshakeMessage(bool enableFastPeer)
    : ProtocolString(ClientIdentity::ProtocolName),
      SupportsExtendedMessaging(ClientIdentity::SupportsExtended), SupportsFastPeer(enableFastPeer),
      protocolStringLength_(ProtocolLength) {}

// Both flags come from the engine's own settings, so the support checks in the constructor it
// delegates to cannot fail.
HandshakeMessage::HandshakeMessage(const Common::InfoHash& infoHash, std::string peerId,
                                   std::string protocolString)
    : HandshakeMessage(infoHash, std::move(peerId), std::move(protocolString),
                       ClientIdentity::SupportsFastPeer, ClientIdentity::SupportsExtended) {}

HandshakeMessage::HandshakeMessage(const Common::InfoHash& infoHash, std::string peerId,
                                   std::string protocolString, bool enableFastPeer, bool enableExtended) {
    // Only asking for more than the engine has is an error; passing false for a supported feature
    // simply leaves it unannounced.
    if (enableFastPeer && !ClientIdentity::SupportsFastPeer)
        throw Common::ProtocolException("The engine does not support fast peer, but fast peer was requested");
    if (enableExtended && !ClientIdentity::SupportsExtended)
        throw Common::ProtocolException("The engine does not support extended, but extended was requested");
    ProtocolString = std::move(protocolString);
    InfoHash = infoHash;
    PeerId = std::move(peerId);
    SupportsExtendedMessaging = enableExtended;
    SupportsFastPeer = enableFastPeer;
    protocolStringLength_ = static_cast<int>(ProtocolString.size());
}

void HandshakeMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, Length, "HandshakeMessage");
    const std::span<const std::uint8_t> bytes = buffer.subspan(static_cast<std::size_t>(offset), Length);
    // Anything but 19 would move every later field; the check compares the
    // text itself, so the fields stay where the protocol puts them.
    protocolStringLength_ = bytes[0] == ProtocolLength ? bytes[0] : ProtocolLength;
    ProtocolString = Platform::TextEncoding::ToValidUtf8(AsText(bytes.subspan(1, ProtocolLength)));
    // 1 + 19 + 8 = 28: the hash takes bytes 28 to 47 and the peer id bytes 48 to 67.
    const std::size_t hashAt = 1 + ProtocolLength + 8;
    // Counted back from the hash: hashAt - 3 is reserved byte 5 and hashAt - 1 is reserved byte 7,
    // the same bytes Encode sets as p[5] and p[7].
    SupportsExtendedMessaging = (bytes[hashAt - 3] & 0x10) != 0;
    SupportsFastPeer = (bytes[hashAt - 1] & 0x04) != 0;
    InfoHash = Common::InfoHash(bytes.subspan(hashAt, Common::InfoHash::Size));
    PeerId = Platform::TextEncoding::ToValidUtf8(AsText(bytes.subspan(hashAt + 20, PeerIdLength)));
}

int HandshakeMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    // The check runs before writing: a wrong-sized field would shift the rest
    // over bytes that are not ours.
    if (ProtocolString.size() != static_cast<std::size_t>(ProtocolLength) || PeerId.size() != PeerIdLength)
        ThrowEncodedIncorrectly();
    // The writes below go through a raw pointer without bounds checks, so the room has to be
    // confirmed first.
    CheckRoom(buffer, offset);
    std::uint8_t* p = buffer.data() + offset;
    *p++ = static_cast<std::uint8_t>(ProtocolString.size());
    std::memcpy(p, ProtocolString.data(), ProtocolString.size());
    p += ProtocolString.size();
    // Clears whatever the buffer held before; a leftover bit would announce a feature that was not
    // chosen.
    std::memset(p, 0, 8);
    if (SupportsExtendedMessaging)
        p[5] |= 0x10;
    if (SupportsFastPeer)
        p[7] |= 0x04;
    p += 8;
    std::memcpy(p, InfoHash.Hash().data(), Common::InfoHash::Size);
    p += Common::InfoHash::Size;
    std::memcpy(p, PeerId.data(), PeerId.size());
    // The distance the pointer has moved is the number of bytes written: 1 + 19 + 8 + 20 + 20 =
    // 68.
    return CheckWritten(static_cast<int>(p + PeerId.size() - (buffer.data() + offset)));
}

std::string HandshakeMessage::ToString() const {
    return "HandshakeMessage  PeerID " + PeerId + " FastPeer " + (SupportsFastPeer ? "True" : "False");
}

bool HandshakeMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const HandshakeMessage*>(&other);
    // The extended-messaging flag is not compared, so two handshakes that differ only there are
    // equal.
    return m != nullptr && m->InfoHash == InfoHash && m->PeerId == PeerId &&
           m->ProtocolString == ProtocolString && m->SupportsFastPeer == SupportsFastPeer;
}

std::size_t HandshakeMessage::GetHashCode() const {
    // Uses only fields that Equals compares, so equal handshakes hash alike. Leaving out the
    // fast-peer flag costs at most a collision.
    return static_cast<std::size_t>(static_cast<std::uint32_t>(InfoHash.GetHashCode())) ^
           std::hash<std::string>()(PeerId) ^ std::hash<std::string>()(ProtocolString);
}

} // namespace Kelvane::Client::Messages
