/*
 * Builds, reads and writes metadata exchange messages: a bencoded dictionary, followed in a data
 * message by the raw bytes of one piece. The sending constructor cuts the piece out of the full
 * metadata and fills the dictionary; Encode then writes the dictionary and the piece back to back.
 * Decode goes the other way and needs the dictionary's encoded size to find where the raw bytes
 * begin. Type, piece and total size are held both as fields and as dictionary entries.
 */
#include "engine/client/messages/LTMetadata.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Kelvane::Client::Messages {

namespace {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedNumber;

// Clamping keeps a huge number from wrapping into a valid one: 4294967297 cut to 32 bits would be
// 1, a Data type, while clamped it is 2147483647 and matches no type.
int ClampToInt(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

const ExtensionSupport& LTMetadata::Support() {
    static const ExtensionSupport support = GetSupport("ut_metadata");
    return support;
}

LTMetadata::LTMetadata()
    : ExtensionMessage(Support().MessageId), dictionary_(std::make_shared<BEncodedDictionary>()) {}

// Encode writes the dictionary filled here, so assigning MessageType or Piece afterwards does not
// change those values on the wire.
LTMetadata::LTMetadata(std::uint8_t extensionId, eMessageType type, int piece,
                       std::span<const std::uint8_t> metadata)
    : ExtensionMessage(extensionId), MessageType(type), Piece(piece),
      dictionary_(std::make_shared<BEncodedDictionary>()) {
    dictionary_->Set("msg_type", std::make_shared<BEncodedNumber>(static_cast<int>(type)));
    dictionary_->Set("piece", std::make_shared<BEncodedNumber>(piece));
    // Requests and rejects end here, with no total_size entry and an empty MetadataPiece; any
    // metadata passed is ignored.
    if (type != eMessageType::Data)
        return;
    if (metadata.empty())
        throw Platform::ArgumentNullException("metadata");
    // The total is kept as an int, so a larger size must be refused before the cast below.
    if (metadata.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw Platform::ArgumentOutOfRangeException("metadata");
    // The product is taken in 64 bits, since piece 131072 already gives 2147483648, one more than
    // an int holds.
    const std::int64_t start = static_cast<std::int64_t>(piece) * BlockSize;
    if (piece < 0 || start >= static_cast<std::int64_t>(metadata.size()))
        throw Platform::ArgumentOutOfRangeException("piece");
    totalSize_ = static_cast<int>(metadata.size());
    dictionary_->Set("total_size", std::make_shared<BEncodedNumber>(totalSize_));
    // The last piece may be short: with 40000 bytes, piece 2 starts at 32768 and has 7232 bytes,
    // while pieces 0 and 1 have the full 16384.
    const std::size_t count =
        std::min<std::size_t>(metadata.size() - static_cast<std::size_t>(start), BlockSize);
    const auto bytes = metadata.subspan(static_cast<std::size_t>(start), count);
    MetadataPiece.assign(bytes.begin(), bytes.end());
}

LTMetadata::LTMetadata(const PeerId& peer, eMessageType type, int piece,
                       std::span<const std::uint8_t> metadata)
    : LTMetadata(GetMessageId(peer, Support()), type, piece, metadata) {}

int LTMetadata::ByteLength() const {
    return 6 + static_cast<int>(dictionary_->LengthInBytes()) + static_cast<int>(MetadataPiece.size());
}

void LTMetadata::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    std::size_t consumed = 0;
    dictionary_ = DecodeDictionary(buffer, offset, length, "LTMetadata", &consumed);
    // Everything is reset first so that a reused message keeps nothing from an earlier decode; a
    // dictionary without these keys reads as a request for piece 0.
    MessageType = eMessageType::Request;
    Piece = 0;
    totalSize_ = 0;
    MetadataPiece.clear();
    if (auto type = dictionary_->GetAs<BEncodedNumber>("msg_type"))
        MessageType = static_cast<eMessageType>(ClampToInt(type->Number()));
    if (auto piece = dictionary_->GetAs<BEncodedNumber>("piece"))
        Piece = ClampToInt(piece->Number());
    // For other types, bytes after the dictionary are not looked at.
    if (MessageType != eMessageType::Data)
        return;

    auto total = dictionary_->GetAs<BEncodedNumber>("total_size");
    if (!total)
        throw Common::MessageException("LTMetadata data message without total_size");
    // The limit is tested on the 64-bit number, so the cast to int below cannot lose anything.
    if (total->Number() <= 0 || total->Number() > ExtendedHandshakeMessage::MaxMetadataSize)
        throw Common::MessageException("LTMetadata data message with an invalid total_size of " +
                                       std::to_string(total->Number()));
    totalSize_ = static_cast<int>(total->Number());
    const std::int64_t start = static_cast<std::int64_t>(Piece) * BlockSize;
    // A total of 40000 allows pieces 0 to 2; piece 3 would start at 49152 and is refused. This
    // also keeps the subtraction below positive.
    if (Piece < 0 || start >= totalSize_)
        throw Common::MessageException("LTMetadata data message for piece " + std::to_string(Piece) +
                                       " of a metadata of " + std::to_string(totalSize_) + " bytes");
    const std::size_t expected =
        std::min<std::size_t>(static_cast<std::size_t>(totalSize_ - start), BlockSize);
    // What is left of the payload after the dictionary must be exactly the piece, neither shorter
    // nor longer.
    const std::size_t available = static_cast<std::size_t>(length) - consumed;
    if (available != expected)
        throw Common::MessageException("LTMetadata data message carries " + std::to_string(available) +
                                       " bytes for a piece of " + std::to_string(expected));
    const auto bytes = buffer.subspan(static_cast<std::size_t>(offset) + consumed, expected);
    MetadataPiece.assign(bytes.begin(), bytes.end());
}

int LTMetadata::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckExtendedSupport();
    CheckRoom(buffer, offset);
    int written = WriteExtensionHeader(buffer, offset);
    written += static_cast<int>(dictionary_->Encode(buffer, static_cast<std::size_t>(offset + written)));
    // An empty vector may have a null data pointer, which memcpy must not be given. The copy is
    // unchecked and relies on CheckRoom and on ByteLength counting the piece.
    if (!MetadataPiece.empty())
        std::memcpy(buffer.data() + offset + written, MetadataPiece.data(), MetadataPiece.size());
    written += static_cast<int>(MetadataPiece.size());
    return CheckWritten(written);
}

std::string LTMetadata::ToString() const {
    static constexpr const char* names[] = {"Request", "Data", "Reject"};
    const int type = static_cast<int>(MessageType);
    // The type may be any received number, so it is range-checked before it indexes the names;
    // type 7 prints as "LTMetadata 7 Piece 0".
    const std::string name = type >= 0 && type <= 2 ? names[type] : std::to_string(type);
    return "LTMetadata " + name + " Piece " + std::to_string(Piece);
}

bool LTMetadata::Equals(const Message& other) const {
    auto* m = dynamic_cast<const LTMetadata*>(&other);
    // The dictionaries are not compared, so extra keys a peer sent do not make two messages
    // differ.
    return m != nullptr && m->ExtensionId == ExtensionId && m->MessageType == MessageType &&
           m->Piece == Piece && m->totalSize_ == totalSize_ && m->MetadataPiece == MetadataPiece;
}

std::size_t LTMetadata::GetHashCode() const {
    // The piece bytes are left out, which keeps the hash cheap; equal messages still hash equal
    // because every value used here is also compared by Equals.
    return static_cast<std::size_t>(
               static_cast<unsigned>(Piece ^ static_cast<int>(MessageType) ^ totalSize_)) ^
           ExtensionId;
}

} // namespace Kelvane::Client::Messages
