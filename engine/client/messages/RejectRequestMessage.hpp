// The fast extension's reject-request (id 16): the sender will not serve one
// request (piece index, offset, length); sent for requests refused while
// choking and for queued blocks dropped when choking a fast peer.
#pragma once

#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class PieceMessage;

class RejectRequestMessage : public PeerMessage, public IFastPeerMessage {
public:
    static constexpr std::uint8_t MessageId = 16;

    RejectRequestMessage() = default;
    RejectRequestMessage(int pieceIndex, int startOffset, int requestLength)
        : StartOffset(startOffset), PieceIndex(pieceIndex), RequestLength(requestLength) {}
    // The block of a piece message that will not be served.
    explicit RejectRequestMessage(const PieceMessage& message);

    int StartOffset = 0;
    int PieceIndex = 0;
    int RequestLength = 0;

    // 17: prefix 13, id, index, offset, length.
    int ByteLength() const override { return messageLength_ + 4; }
    // A payload of exactly 12 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "Reject Request Index: 2 Offset: 32768 Length 16384"; equal with the same three values.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    int messageLength_ = 13;
};

} // namespace Kelvane::Client::Messages
