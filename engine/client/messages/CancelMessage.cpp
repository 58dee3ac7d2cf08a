#include "engine/client/messages/CancelMessage.hpp"

namespace Kelvane::Client::Messages {

void CancelMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckPayload(buffer, offset, length, 12, "CancelMessage");
    const std::uint8_t* p = buffer.data() + offset;
    PieceIndex = static_cast<int>(Load32(p));
    StartOffset = static_cast<int>(Load32(p + 4));
    RequestLength = static_cast<int>(Load32(p + 8));
}

int CancelMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    std::uint8_t* p = buffer.data() + offset + written;
    Store32(p, static_cast<std::uint32_t>(PieceIndex));
    Store32(p + 4, static_cast<std::uint32_t>(StartOffset));
    Store32(p + 8, static_cast<std::uint32_t>(RequestLength));
    return CheckWritten(written + 12);
}

std::string CancelMessage::ToString() const {
    return "CancelMessage  Index " + std::to_string(PieceIndex) + " Offset " + std::to_string(StartOffset) +
           " Length " + std::to_string(RequestLength);
}

bool CancelMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const CancelMessage*>(&other);
    return m != nullptr && m->PieceIndex == PieceIndex && m->StartOffset == StartOffset &&
           m->RequestLength == RequestLength;
}

std::size_t CancelMessage::GetHashCode() const {
    return static_cast<std::size_t>(static_cast<unsigned>(PieceIndex ^ StartOffset ^ RequestLength));
}

} // namespace Kelvane::Client::Messages
