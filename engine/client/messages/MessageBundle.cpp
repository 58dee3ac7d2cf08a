/*
 * Makes a list of messages act as one by walking it in order for the size, the bytes and the text.
 * Null entries are skipped in each walk, which keeps the encoded total equal to ByteLength.
 */
#include "engine/client/messages/MessageBundle.hpp"

#include "platform/Exceptions.hpp"

namespace Kelvane::Client::Messages {

int MessageBundle::ByteLength() const {
    int total = 0;
    for (const auto& message : Messages)
        if (message)
            total += message->ByteLength();
    return total;
}

void MessageBundle::Decode(std::span<const std::uint8_t>, int, int) {
    throw Platform::NotSupportedException("A MessageBundle cannot be decoded");
}

int MessageBundle::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    int written = 0;
    // Members of 5 and 9 bytes encoded at offset 10 start at 10 and 15, and 14 is returned.
    for (const auto& message : Messages)
        if (message)
            written += message->Encode(buffer, offset + written);
    return CheckWritten(written);
}

std::string MessageBundle::ToString() const {
    std::string text = "MessageBundle";
    for (const auto& message : Messages)
        if (message)
            text += "\n" + message->ToString();
    return text;
}

} // namespace Kelvane::Client::Messages
