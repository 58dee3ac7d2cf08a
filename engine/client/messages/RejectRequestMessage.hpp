// The fast extension's reject-request (id 16): the sender will not serve one
// request (piece index, offset, length); sent for requests refused while
// choking and for queued blocks dropped when choking a fast peer.
#pragma once

#include "engine/client/messages/BlockRequestMessage.hpp"
#include "engine/client/messages/IFastPeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class PieceMessage;

class RejectRequestMessage : public BlockRequestMessage, public IFastPeerMessage {
public:
    static constexpr std::uint8_t MessageId = 16;

    RejectRequestMessage() : BlockRequestMessage(MessageId, "RejectRequestMessage", true) {}
    RejectRequestMessage(int pieceIndex, int startOffset, int requestLength)
        : BlockRequestMessage(MessageId, "RejectRequestMessage", true, pieceIndex, startOffset,
                              requestLength) {}
    // The block of a piece message that will not be served.
    explicit RejectRequestMessage(const PieceMessage& message);

    // "Reject Request Index: 2 Offset: 32768 Length 16384".
    std::string ToString() const override;
};

} // namespace Kelvane::Client::Messages
