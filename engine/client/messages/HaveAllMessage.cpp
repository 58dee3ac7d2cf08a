/*
 * Reads and writes a message whose id is its whole content, testing the engine's fast-extension
 * support before touching the buffer in either direction.
 */
#include "engine/client/messages/HaveAllMessage.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

void HaveAllMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckFastPeerDecoding();
    // messageLength_ counts the id byte, which is already consumed here, so the payload length
    // asked for is 1 - 1 = 0.
    CheckPayload(buffer, offset, length, messageLength_ - 1, "HaveAllMessage");
}

int HaveAllMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    return CheckWritten(WriteHeader(buffer, offset, MessageId));
}

bool HaveAllMessage::Equals(const Message& other) const {
    return dynamic_cast<const HaveAllMessage*>(&other) != nullptr;
}

std::size_t HaveAllMessage::GetHashCode() const {
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
