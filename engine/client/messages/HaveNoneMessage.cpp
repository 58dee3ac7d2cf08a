/*
 * Handles a message that is complete with its id: the fast-extension test comes first, then the
 * range check, then the header or the empty payload.
 */
#include "engine/client/messages/HaveNoneMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void HaveNoneMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckFastPeerDecoding();
    CheckPayload(buffer, offset, length, messageLength_ - 1, "HaveNoneMessage");
}

int HaveNoneMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    // Nothing follows the header, so its count is the total: 4 prefix bytes and the id make 5.
    return CheckWritten(WriteHeader(buffer, offset, MessageId));
}

bool HaveNoneMessage::Equals(const Message& other) const {
    return dynamic_cast<const HaveNoneMessage*>(&other) != nullptr;
}

std::size_t HaveNoneMessage::GetHashCode() const {
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
