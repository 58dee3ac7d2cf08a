/*
 * Reads and writes messages that carry a single piece index. Both directions run the fast-peer
 * check first, so a failure there leaves the message and the buffer untouched.
 */
#include "engine/client/messages/PieceIndexMessage.hpp"

namespace Kelvane::Client::Messages {

void PieceIndexMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckFastPeerDecoding();
    CheckPayload(buffer, offset, length, 4, name_);
    // An index above the int range turns negative, for example 0xFFFFFFFF becomes -1, so users
    // must check both bounds.
    PieceIndex = static_cast<int>(Load32(buffer.data() + offset));
}

int PieceIndexMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, messageId_);
    Store32(buffer.data() + offset + written, static_cast<std::uint32_t>(PieceIndex));
    return CheckWritten(written + 4);
}

bool PieceIndexMessage::Equals(const Message& other) const {
    // The id tells the kinds apart: a suggestion never equals an allowed-fast.
    auto* m = dynamic_cast<const PieceIndexMessage*>(&other);
    return m != nullptr && m->messageId_ == messageId_ && m->PieceIndex == PieceIndex;
}

} // namespace Kelvane::Client::Messages
