// The peer wire request (id 6): asks for one block, by piece index, offset
// in the piece and length. The values are carried as received; the handler
// checks the length and the piece before it serves anything.
#pragma once

#include "engine/client/messages/BlockRequestMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class RequestMessage : public BlockRequestMessage {
public:
    static constexpr std::uint8_t MessageId = 6;

    RequestMessage() : BlockRequestMessage(MessageId, "RequestMessage", false) {}
    RequestMessage(int pieceIndex, int startOffset, int requestLength)
        : BlockRequestMessage(MessageId, "RequestMessage", false, pieceIndex, startOffset, requestLength) {}

    // "RequestMessage  Index 3 Offset 16384 Length 16384".
    std::string ToString() const override;
};

} // namespace Kelvane::Client::Messages
