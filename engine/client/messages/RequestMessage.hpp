// The peer wire request (id 6): asks for one block, by piece index, offset
// in the piece and length. The values are carried as received; the handler
// checks the length and the piece before it serves anything.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class RequestMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 6;

    RequestMessage() = default;
    RequestMessage(int pieceIndex, int startOffset, int requestLength)
        : StartOffset(startOffset), PieceIndex(pieceIndex), RequestLength(requestLength) {}

    int StartOffset = 0;
    int PieceIndex = 0;
    int RequestLength = 0;

    // 17: prefix 13, id, index, offset, length.
    int ByteLength() const override { return 17; }
    // A payload of exactly 12 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "RequestMessage  Index 3 Offset 16384 Length 16384"; equal with the same three values.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
