// The peer wire bitfield (id 5): every piece the sender has, one bit per
// piece, first piece in the most significant bit of the first byte. Sent once,
// right after the handshake; for sending it refers to the torrent's live
// bitfield, which is packed when the message is encoded.
//
// A received payload must be exactly the bytes the torrent's piece count
// needs. Only while the torrent has no metadata (its piece count unknown) is a
// longer payload accepted; its first bytes fill the placeholder bitfield.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace Kelvane::Common {
class BitField;
}

namespace Kelvane::Client::Messages {

class BitfieldMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 5;

    // A new all-false field of length bits, for receiving; a negative length is
    // an ArgumentOutOfRangeException "length". pieceCountKnown false accepts a
    // payload longer than the field needs.
    explicit BitfieldMessage(int length, bool pieceCountKnown = true);
    // Wraps a field (the torrent's own) for sending; null is an
    // ArgumentNullException "bitfield".
    explicit BitfieldMessage(std::shared_ptr<Common::BitField> bitfield);

    std::shared_ptr<Common::BitField> BitField;

    // (n + 7) / 8 + 5 for n pieces.
    int ByteLength() const override;
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "BitfieldMessage"; equal with an equal bitfield.
    std::string ToString() const override { return "BitfieldMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    bool pieceCountKnown_ = true;
};

} // namespace Kelvane::Client::Messages
