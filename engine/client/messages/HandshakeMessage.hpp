// The handshake that opens every peer connection: 68 unframed bytes, the
// length byte 19, "BitTorrent protocol", 8 reserved bytes (bit 0x10 of byte 5:
// extension protocol; bit 0x04 of byte 7: fast peer), the info hash and the
// 20-byte peer id.
//
// Decoding never fails on content: a wrong length byte is read as 19 and the
// protocol string is compared later, by the handshake check. Peer ids that are
// not UTF-8 are read like every other bencoded or wire text (malformed
// sequences become U+FFFD), so the same bytes always give the same text.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"
#include "engine/common/InfoHash.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class HandshakeMessage : public PeerMessage {
public:
    static constexpr int Length = 68;

    // The empty message for receiving: zero info hash, peer id "", the
    // standard protocol string, the extension flag from the engine.
    explicit HandshakeMessage(bool enableFastPeer);
    // For sending: both flags from the engine's capabilities.
    HandshakeMessage(const Common::InfoHash& infoHash, std::string peerId, std::string protocolString);
    // A flag the engine lacks is a ProtocolException "The engine does not
    // support fast peer, but fast peer was requested" (tested first) or "The
    // engine does not support extended, but extended was requested".
    HandshakeMessage(const Common::InfoHash& infoHash, std::string peerId, std::string protocolString,
                     bool enableFastPeer, bool enableExtended);

    std::string ProtocolString;
    Common::InfoHash InfoHash;
    std::string PeerId;
    bool SupportsExtendedMessaging = false;
    bool SupportsFastPeer = false;

    // Always 68.
    int ByteLength() const override { return Length; }
    // length must be 68.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    // A protocol string other than 19 bytes or a peer id other than 20 bytes
    // is the encode check's MessageException (nothing is written).
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "HandshakeMessage  PeerID <id> FastPeer True"; equal with the same info
    // hash, peer id, protocol string and fast-peer flag.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    int protocolStringLength_ = 0;
};

} // namespace Kelvane::Client::Messages
