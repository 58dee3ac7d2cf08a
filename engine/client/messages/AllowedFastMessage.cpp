/*
 * Builds the message's display text from its piece index; encoding and decoding are inherited.
 */
#include "engine/client/messages/AllowedFastMessage.hpp"

namespace Kelvane::Client::Messages {

std::string AllowedFastMessage::ToString() const {
    return "AllowedFast Index: " + std::to_string(PieceIndex);
}

} // namespace Kelvane::Client::Messages
