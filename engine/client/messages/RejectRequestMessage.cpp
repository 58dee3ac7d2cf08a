#include "engine/client/messages/RejectRequestMessage.hpp"

#include "engine/client/messages/PieceMessage.hpp"

namespace Kelvane::Client::Messages {

RejectRequestMessage::RejectRequestMessage(const PieceMessage& message)
    : RejectRequestMessage(message.PieceIndex, message.StartOffset, message.RequestLength) {}

void RejectRequestMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckFastPeerDecoding();
    CheckPayload(buffer, offset, length, messageLength_ - 1, "RejectRequestMessage");
    const std::uint8_t* p = buffer.data() + offset;
    PieceIndex = static_cast<int>(Load32(p));
    StartOffset = static_cast<int>(Load32(p + 4));
    RequestLength = static_cast<int>(Load32(p + 8));
}

int RejectRequestMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    std::uint8_t* p = buffer.data() + offset + written;
    Store32(p, static_cast<std::uint32_t>(PieceIndex));
    Store32(p + 4, static_cast<std::uint32_t>(StartOffset));
    Store32(p + 8, static_cast<std::uint32_t>(RequestLength));
    return CheckWritten(written + 12);
}

std::string RejectRequestMessage::ToString() const {
    return "Reject Request Index: " + std::to_string(PieceIndex) + " Offset: " + std::to_string(StartOffset) +
           " Length " + std::to_string(RequestLength);
}

bool RejectRequestMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const RejectRequestMessage*>(&other);
    return m != nullptr && m->PieceIndex == PieceIndex && m->StartOffset == StartOffset &&
           m->RequestLength == RequestLength;
}

std::size_t RejectRequestMessage::GetHashCode() const {
    return static_cast<std::size_t>(static_cast<unsigned>(PieceIndex ^ StartOffset ^ RequestLength));
}

} // namespace Kelvane::Client::Messages
