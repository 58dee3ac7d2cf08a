/*
 * Reads, writes and compares a message whose body is its id alone, so the length prefix is 1 and a
 * payload of even one byte is refused.
 */
#include "engine/client/messages/NotInterestedMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void NotInterestedMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 0, "NotInterestedMessage");
}

int NotInterestedMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    return CheckWritten(WriteHeader(buffer, offset, MessageId));
}

bool NotInterestedMessage::Equals(const Message& other) const {
    return dynamic_cast<const NotInterestedMessage*>(&other) != nullptr;
}

std::size_t NotInterestedMessage::GetHashCode() const {
    // Instances are all equal, so they must share a hash.
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
