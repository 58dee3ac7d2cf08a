/*
 * Carries one piece index as four big-endian bytes after the id; the range is checked first in
 * both directions because Load32 and Store32 do no checking.
 */
#include "engine/client/messages/HaveMessage.hpp"

namespace Kelvane::Client::Messages {

void HaveMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 4, "HaveMessage");
    // An index with the top bit set turns negative: FF FF FF FF is read as -1.
    PieceIndex = static_cast<int>(Load32(buffer.data() + offset));
}

int HaveMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    // The index goes right after the 5 header bytes, which makes 9 in all.
    Store32(buffer.data() + offset + written, static_cast<std::uint32_t>(PieceIndex));
    return CheckWritten(written + 4);
}

std::string HaveMessage::ToString() const {
    return "HaveMessage  Index " + std::to_string(PieceIndex);
}

bool HaveMessage::Equals(const Message& other) const {
    auto* have = dynamic_cast<const HaveMessage*>(&other);
    return have != nullptr && have->PieceIndex == PieceIndex;
}

} // namespace Kelvane::Client::Messages
