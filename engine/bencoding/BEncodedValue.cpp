/*
 * Picks the concrete type for encoded input and manages the buffers for encoding. The span
 * overloads of Decode lead to the one taking a reader, which containers call again for their
 * nested values. Encoding works in two passes: LengthInBytes gives the size, then EncodeInto
 * writes without knowing where the buffer ends, so a type must keep the two in agreement.
 */
#include "engine/bencoding/BEncodedValue.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "platform/TextEncoding.hpp"

namespace Kelvane::BEncoding {

std::shared_ptr<BEncodedValue> BEncodedValue::Decode(std::span<const uint8_t> data) {
    return Decode(data, false);
}

// Decodes the one value at the front of data; bytes after its end are left unread.
std::shared_ptr<BEncodedValue> BEncodedValue::Decode(std::span<const uint8_t> data, bool strict) {
    RawReader reader(data, strict);
    return Decode(reader);
}

std::shared_ptr<BEncodedValue> BEncodedValue::Decode(std::span<const uint8_t> buffer, int offset, int length,
                                                     bool strict) {
    // Signs are checked before the casts below, which would turn a negative number into a huge
    // size.
    if (offset < 0 || length < 0)
        throw Platform::ArgumentOutOfRangeException(offset < 0 ? "offset" : "length",
                                                    "Neither offset or length can be less than zero");
    if (static_cast<size_t>(offset) + static_cast<size_t>(length) > buffer.size())
        throw Platform::ArgumentOutOfRangeException("length");
    return Decode(buffer.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)), strict);
}

std::shared_ptr<BEncodedValue> BEncodedValue::Decode(RawReader& reader) {
    std::shared_ptr<BEncodedValue> value;
    // Only peeks, because DecodeInternal reads the leading byte itself. At the end of input this
    // is -1, which falls to the default case and throws.
    const int next = reader.PeekByte();
    switch (next) {
    case 'i':
        value = std::make_shared<BEncodedNumber>();
        break;
    case 'l':
        value = std::make_shared<BEncodedList>();
        break;
    case 'd':
        value = std::make_shared<BEncodedDictionary>();
        break;
    default:
        if (next >= '0' && next <= '9') {
            value = std::make_shared<BEncodedString>();
            break;
        }
        throw BEncodingException("Could not find what value to decode");
    }
    value->DecodeInternal(reader);
    return value;
}

std::vector<uint8_t> BEncodedValue::Encode() const {
    std::vector<uint8_t> buffer(LengthInBytes());
    // Compares the bytes written with the length computed beforehand.
    if (EncodeInto(buffer.data()) != buffer.size())
        throw BEncodingException("Error encoding the data");
    return buffer;
}

size_t BEncodedValue::Encode(std::span<uint8_t> buffer, size_t offset) const {
    const size_t length = LengthInBytes();
    // The offset is tested first so that the subtraction cannot wrap: with a buffer of 10 and an
    // offset of 12 it would give a huge number.
    if (offset > buffer.size() || length > buffer.size() - offset)
        throw Platform::ArgumentOutOfRangeException("buffer",
                                                    "The buffer is too small for the encoded value");
    return EncodeInto(buffer.data() + offset);
}

void BEncodedValue::EncodeTo(std::vector<uint8_t>& out) const {
    const size_t start = out.size();
    const size_t length = LengthInBytes();
    // Resizing may move the storage, so the write pointer is taken afterwards.
    out.resize(start + length);
    if (EncodeInto(out.data() + start) != length) {
        // Drops the partial output, so the caller keeps what out held before.
        out.resize(start);
        throw BEncodingException("Error encoding the data");
    }
}

std::string BEncodedValue::EncodingAsText() const {
    const auto bytes = Encode();
    return Platform::TextEncoding::ToValidUtf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace Kelvane::BEncoding
