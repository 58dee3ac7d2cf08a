/*
 * Carries one block of a piece, either whole with its data or as a header alone for a sender that
 * supplies the data itself. Decode copies the block into a buffer of its own, so the message does
 * not depend on the receive buffer afterwards. Encode builds on EncodeHeader and appends the
 * block.
 */
#include "engine/client/messages/PieceMessage.hpp"

#include "engine/client/runtime/BufferManager.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/common/Exceptions.hpp"

#include <cstring>

namespace Kelvane::Client::Messages {

PieceMessage::PieceMessage(int pieceIndex, int startOffset, int blockLength)
    : PieceIndex(pieceIndex), StartOffset(startOffset), RequestLength(blockLength) {
    if (blockLength < 0 || blockLength > MaxBlockLength)
        throw Platform::ArgumentOutOfRangeException("blockLength");
}

void PieceMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckRange(buffer.size(), offset, length);
    // Guards the two reads below and keeps RequestLength from going negative; a length of 16392
    // gives a block of 16384.
    if (length < 8)
        throw Common::MessageException("PieceMessage must hold at least 8 bytes, got " +
                                       std::to_string(length));
    const std::uint8_t* p = buffer.data() + offset;
    PieceIndex = static_cast<int>(Load32(p));
    StartOffset = static_cast<int>(Load32(p + 4));
    RequestLength = length - 8;
    DataOffset = offset + 8;
    // Lets go of a block held from an earlier Decode before another buffer is requested.
    Data.Release();
    BufferManager::Shared()->GetBuffer(Data, static_cast<std::size_t>(RequestLength));
    if (RequestLength > 0)
        std::memcpy(Data.Data(), p + 8, static_cast<std::size_t>(RequestLength));
}

int PieceMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    // A message queued without data stops here, before anything is written. The negative test must
    // come first, as the cast would turn it into a huge size.
    if (RequestLength < 0 || Data.Size() < static_cast<std::size_t>(RequestLength))
        throw Common::MessageException("PieceMessage data does not hold the block of " +
                                       std::to_string(RequestLength) + " bytes");
    CheckRoom(buffer, offset);
    const int written = EncodeHeader(buffer, offset);
    if (RequestLength > 0)
        std::memcpy(buffer.data() + offset + written, Data.Data(), static_cast<std::size_t>(RequestLength));
    return CheckWritten(written + RequestLength);
}

// Only 13 bytes of room are checked, yet the prefix already counts the block: for 16384 bytes it
// is 16393. The caller must send exactly RequestLength bytes behind it.
int PieceMessage::EncodeHeader(std::span<std::uint8_t> buffer, int offset) const {
    CheckRange(buffer.size(), offset, HeaderLength);
    const int written = WriteHeader(buffer, offset, MessageId);
    std::uint8_t* p = buffer.data() + offset + written;
    Store32(p, static_cast<std::uint32_t>(PieceIndex));
    Store32(p + 4, static_cast<std::uint32_t>(StartOffset));
    return written + 8;
}

std::string PieceMessage::ToString() const {
    return "PieceMessage  Index " + std::to_string(PieceIndex) + " Offset " + std::to_string(StartOffset) +
           " Length " + std::to_string(RequestLength);
}

// The data is not compared, so a queued message without data equals a filled one for the same
// block.
bool PieceMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const PieceMessage*>(&other);
    return m != nullptr && m->PieceIndex == PieceIndex && m->StartOffset == StartOffset &&
           m->RequestLength == RequestLength;
}

std::size_t PieceMessage::GetHashCode() const {
    // Not DataOffset: equal messages must hash alike wherever they were decoded.
    return static_cast<std::size_t>(static_cast<unsigned>(RequestLength ^ PieceIndex ^ StartOffset));
}

} // namespace Kelvane::Client::Messages
