/*
 * Moves a piece bitfield between memory and the wire. A message built from a length starts with a
 * blank field, whose size decides how many payload bytes Decode takes. One built from a shared
 * field keeps that pointer, so Encode and ByteLength reflect what the field holds when they are
 * called.
 */
#include "engine/client/messages/BitfieldMessage.hpp"

#include "engine/common/BitField.hpp"
#include "engine/common/Exceptions.hpp"

#include <fmt/format.h>

namespace Kelvane::Client::Messages {

BitfieldMessage::BitfieldMessage(int length, bool pieceCountKnown)
    : BitField(std::make_shared<Common::BitField>(length)), pieceCountKnown_(pieceCountKnown) {}

BitfieldMessage::BitfieldMessage(std::shared_ptr<Common::BitField> bitfield) : BitField(std::move(bitfield)) {
    if (!BitField)
        throw Platform::ArgumentNullException("bitfield");
}

int BitfieldMessage::ByteLength() const {
    return BitField->LengthInBytes() + 5;
}

void BitfieldMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckRange(buffer.size(), offset, length);
    const int needed = BitField->LengthInBytes();
    // Too short a payload fails in either mode. For 10 pieces needed is 2, so 3 bytes pass only
    // while the piece count is unknown, and the third is ignored.
    if (length != needed && (pieceCountKnown_ || length < needed))
        throw Common::MessageException(fmt::format("BitfieldMessage of {} bytes for {} pieces (expected {})",
                                                   length, BitField->Length(), needed));
    BitField->FromArray(buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(needed)),
                        0);
}

int BitfieldMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    int written = WriteHeader(buffer, offset, MessageId);
    BitField->ToByteArray(buffer, static_cast<std::size_t>(offset + written));
    return CheckWritten(written + BitField->LengthInBytes());
}

bool BitfieldMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const BitfieldMessage*>(&other);
    return m != nullptr && m->BitField->Equals(*BitField);
}

std::size_t BitfieldMessage::GetHashCode() const {
    // Going through uint32_t keeps a negative hash from being sign-extended into the upper half of
    // a 64-bit size_t.
    return static_cast<std::size_t>(static_cast<std::uint32_t>(BitField->GetHashCode()));
}

} // namespace Kelvane::Client::Messages
