/*
 * Builds the cancel's display text from the block's three values; the wire format is inherited
 * from BlockRequestMessage.
 */
#include "engine/client/messages/CancelMessage.hpp"

namespace Kelvane::Client::Messages {

std::string CancelMessage::ToString() const {
    return "CancelMessage  Index " + std::to_string(PieceIndex) + " Offset " + std::to_string(StartOffset) +
           " Length " + std::to_string(RequestLength);
}

} // namespace Kelvane::Client::Messages
