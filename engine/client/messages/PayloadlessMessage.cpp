/*
 * Implements header-only messages once for several classes, with the id and name given at
 * construction telling them apart on the wire and in errors.
 */
#include "engine/client/messages/PayloadlessMessage.hpp"

#include <functional>
#include <typeinfo>

namespace Kelvane::Client::Messages {

void PayloadlessMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 0, name_);
}

int PayloadlessMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    return CheckWritten(WriteHeader(buffer, offset, id_));
}

bool PayloadlessMessage::Equals(const Message& other) const {
    // Compares the exact dynamic types, so two sibling classes never match.
    return typeid(other) == typeid(*this);
}

std::size_t PayloadlessMessage::GetHashCode() const {
    return std::hash<std::string>()(ToString());
}

} // namespace Kelvane::Client::Messages
