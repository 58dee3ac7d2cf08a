/*
 * Reads and writes a message without payload: Decode accepts only length 0 and Encode writes just
 * the header. Equality looks at the type alone, so the hash comes from the text instead of from
 * fields.
 */
#include "engine/client/messages/ChokeMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void ChokeMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 0, "ChokeMessage");
}

int ChokeMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    return CheckWritten(WriteHeader(buffer, offset, MessageId));
}

bool ChokeMessage::Equals(const Message& other) const {
    return dynamic_cast<const ChokeMessage*>(&other) != nullptr;
}

std::size_t ChokeMessage::GetHashCode() const {
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
