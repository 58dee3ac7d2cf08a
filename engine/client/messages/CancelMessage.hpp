// The peer wire cancel (id 8): withdraws an earlier request for one block
// (piece index, offset, length); a queued answer to it is dropped.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class CancelMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 8;

    CancelMessage() = default;
    CancelMessage(int pieceIndex, int startOffset, int requestLength)
        : StartOffset(startOffset), PieceIndex(pieceIndex), RequestLength(requestLength) {}

    int StartOffset = 0;
    int PieceIndex = 0;
    int RequestLength = 0;

    // 17: prefix 13, id, index, offset, length.
    int ByteLength() const override { return 17; }
    // A payload of exactly 12 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "CancelMessage  Index 3 Offset 16384 Length 16384"; equal with the same three values.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
