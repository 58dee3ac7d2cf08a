/*
 * Reads and writes a message that is all header: Decode checks for a payload length of 0, and
 * Encode checks the room before writing. Equality rests on the type alone, as there are no fields
 * to compare.
 */
#include "engine/client/messages/UnChokeMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void UnChokeMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 0, "UnChokeMessage");
}

int UnChokeMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    return CheckWritten(WriteHeader(buffer, offset, MessageId));
}

bool UnChokeMessage::Equals(const Message& other) const {
    return dynamic_cast<const UnChokeMessage*>(&other) != nullptr;
}

std::size_t UnChokeMessage::GetHashCode() const {
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
