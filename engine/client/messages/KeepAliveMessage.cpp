/*
 * Reads and writes the frame that has no id: four zero bytes out, an empty payload in.
 */
#include "engine/client/messages/KeepAliveMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void KeepAliveMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 0, "KeepAliveMessage");
}

int KeepAliveMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    // The prefix is stored directly because WriteHeader would add an id; Store32 is unchecked, so
    // CheckRoom must come first.
    Store32(buffer.data() + offset, 0);
    return CheckWritten(4);
}

bool KeepAliveMessage::Equals(const Message& other) const {
    return dynamic_cast<const KeepAliveMessage*>(&other) != nullptr;
}

std::size_t KeepAliveMessage::GetHashCode() const {
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
