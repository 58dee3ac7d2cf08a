#include "engine/client/messages/AllowedFastMessage.hpp"

namespace Kelvane::Client::Messages {

void AllowedFastMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckFastPeerDecoding();
    CheckPayload(buffer, offset, length, messageLength_ - 1, "AllowedFastMessage");
    PieceIndex = static_cast<int>(Load32(buffer.data() + offset));
}

int AllowedFastMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    Store32(buffer.data() + offset + written, static_cast<std::uint32_t>(PieceIndex));
    return CheckWritten(written + 4);
}

std::string AllowedFastMessage::ToString() const {
    return "AllowedFast Index: " + std::to_string(PieceIndex);
}

bool AllowedFastMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const AllowedFastMessage*>(&other);
    return m != nullptr && m->PieceIndex == PieceIndex;
}

} // namespace Kelvane::Client::Messages
