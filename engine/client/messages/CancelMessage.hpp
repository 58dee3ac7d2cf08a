// The peer wire cancel (id 8): withdraws an earlier request for one block
// (piece index, offset, length); a queued answer to it is dropped.
#pragma once

#include "engine/client/messages/BlockRequestMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class CancelMessage : public BlockRequestMessage {
public:
    static constexpr std::uint8_t MessageId = 8;

    CancelMessage() : BlockRequestMessage(MessageId, "CancelMessage", false) {}
    CancelMessage(int pieceIndex, int startOffset, int requestLength)
        : BlockRequestMessage(MessageId, "CancelMessage", false, pieceIndex, startOffset, requestLength) {}

    // "CancelMessage  Index 3 Offset 16384 Length 16384".
    std::string ToString() const override;
};

} // namespace Kelvane::Client::Messages
