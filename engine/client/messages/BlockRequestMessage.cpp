#include "engine/client/messages/BlockRequestMessage.hpp"

#include "engine/client/messages/IFastPeerMessage.hpp"

namespace Kelvane::Client::Messages {

namespace {
// Reaches the fast extension's protected checks without making this class a
// fast message itself: only the concrete reject-request is one.
struct FastPeerCheck : IFastPeerMessage {
    using IFastPeerMessage::CheckFastPeerDecoding;
    using IFastPeerMessage::CheckFastPeerEncoding;
};
} // namespace

void BlockRequestMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    if (fastPeer_)
        FastPeerCheck::CheckFastPeerDecoding();
    CheckPayload(buffer, offset, length, 12, name_);
    const std::uint8_t* p = buffer.data() + offset;
    PieceIndex = static_cast<int>(Load32(p));
    StartOffset = static_cast<int>(Load32(p + 4));
    RequestLength = static_cast<int>(Load32(p + 8));
}

int BlockRequestMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    if (fastPeer_)
        FastPeerCheck::CheckFastPeerEncoding();
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, messageId_);
    std::uint8_t* p = buffer.data() + offset + written;
    Store32(p, static_cast<std::uint32_t>(PieceIndex));
    Store32(p + 4, static_cast<std::uint32_t>(StartOffset));
    Store32(p + 8, static_cast<std::uint32_t>(RequestLength));
    return CheckWritten(written + 12);
}

bool BlockRequestMessage::Equals(const Message& other) const {
    // The id tells the kinds apart: a cancel never equals the request it withdraws.
    auto* m = dynamic_cast<const BlockRequestMessage*>(&other);
    return m != nullptr && m->messageId_ == messageId_ && m->PieceIndex == PieceIndex &&
           m->StartOffset == StartOffset && m->RequestLength == RequestLength;
}

std::size_t BlockRequestMessage::GetHashCode() const {
    return static_cast<std::size_t>(static_cast<unsigned>(PieceIndex ^ StartOffset ^ RequestLength));
}

} // namespace Kelvane::Client::Messages
