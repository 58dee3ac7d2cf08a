/*
 * Copies index, offset and length from the piece message into the reject, so it names the same
 * block, and renders these three fields as text.
 */
#include "engine/client/messages/RejectRequestMessage.hpp"

#include "engine/client/messages/PieceMessage.hpp"

namespace Kelvane::Client::Messages {

RejectRequestMessage::RejectRequestMessage(const PieceMessage& message)
    : RejectRequestMessage(message.PieceIndex, message.StartOffset, message.RequestLength) {}

std::string RejectRequestMessage::ToString() const {
    return "Reject Request Index: " + std::to_string(PieceIndex) + " Offset: " + std::to_string(StartOffset) +
           " Length " + std::to_string(RequestLength);
}

} // namespace Kelvane::Client::Messages
