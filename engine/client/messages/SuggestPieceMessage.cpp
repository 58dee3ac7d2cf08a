#include "engine/client/messages/SuggestPieceMessage.hpp"

namespace Kelvane::Client::Messages {

void SuggestPieceMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckFastPeerDecoding();
    CheckPayload(buffer, offset, length, messageLength_ - 1, "SuggestPieceMessage");
    PieceIndex = static_cast<int>(Load32(buffer.data() + offset));
}

int SuggestPieceMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    Store32(buffer.data() + offset + written, static_cast<std::uint32_t>(PieceIndex));
    return CheckWritten(written + 4);
}

std::string SuggestPieceMessage::ToString() const {
    return "Suggest Piece Index: " + std::to_string(PieceIndex);
}

bool SuggestPieceMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const SuggestPieceMessage*>(&other);
    return m != nullptr && m->PieceIndex == PieceIndex;
}

} // namespace Kelvane::Client::Messages
