/*
 * Reads and writes a message without fields: decoding just insists on an empty payload, and
 * encoding is the header alone.
 */
#include "engine/client/messages/InterestedMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void InterestedMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 0, "InterestedMessage");
}

int InterestedMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    return CheckWritten(WriteHeader(buffer, offset, MessageId));
}

bool InterestedMessage::Equals(const Message& other) const {
    return dynamic_cast<const InterestedMessage*>(&other) != nullptr;
}

std::size_t InterestedMessage::GetHashCode() const {
    // The text is the same for every instance, so messages that compare equal also hash equal.
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
