/*
 * Reads and writes a message whose payload is one 16-bit port, which also serves as its identity
 * for comparing and hashing. The value is carried as received, so 0 is possible.
 */
#include "engine/client/messages/PortMessage.hpp"

namespace Kelvane::Client::Messages {

void PortMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 2, "PortMessage");
    // CheckPayload has already ensured that both bytes exist.
    Port = Load16(buffer.data() + offset);
}

int PortMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    Store16(buffer.data() + offset + written, Port);
    return CheckWritten(written + 2);
}

std::string PortMessage::ToString() const {
    return "PortMessage  Port " + std::to_string(Port);
}

bool PortMessage::Equals(const Message& other) const {
    auto* port = dynamic_cast<const PortMessage*>(&other);
    return port != nullptr && port->Port == Port;
}

} // namespace Kelvane::Client::Messages
