/*
 * Renders the requested block's index, offset and length as text, exactly as stored and without
 * range checks.
 */
#include "engine/client/messages/RequestMessage.hpp"

namespace Kelvane::Client::Messages {

std::string RequestMessage::ToString() const {
    return "RequestMessage  Index " + std::to_string(PieceIndex) + " Offset " + std::to_string(StartOffset) +
           " Length " + std::to_string(RequestLength);
}

} // namespace Kelvane::Client::Messages
