// BEncodedValue: the abstract node of a bencoded value tree (string, number,
// list, dictionary), the one serialisation of the engine: metainfo, fast
// resume, extension and metadata messages, tracker responses, DHT messages.
//
// Decoding is from a byte span, in one pass, copying each string's bytes once;
// encoding writes the canonical form (dictionary keys in raw byte order), so a
// canonical input re-encodes byte for byte. Hostile input (truncation, absurd
// lengths, deep nesting) fails with BEncodingException and never reads out of
// range.
//
// Ownership: containers hold their children as std::shared_ptr. The same value
// may sit in several containers (tracker tiers are shared between a torrent
// and its views, a manager keeps the "nodes" list of its torrent), and views
// over a stored list must alias it, which unique_ptr cannot express. A value
// must not contain itself (a cycle would leak and recurse forever).
#pragma once

#include "engine/bencoding/BEncodingException.hpp"
#include "engine/bencoding/RawReader.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::BEncoding {

enum class BEncodedKind { String, Number, List, Dictionary };

class BEncodedValue {
public:
    virtual ~BEncodedValue() = default;

    // Decodes exactly one value from the start of data; bytes after it are
    // neither read nor checked. Lax: dictionary keys may come in any order.
    static std::shared_ptr<BEncodedValue> Decode(std::span<const uint8_t> data);
    // Strict also requires dictionary keys in ascending order.
    static std::shared_ptr<BEncodedValue> Decode(std::span<const uint8_t> data, bool strict);
    // A range of buffer; negative offset or length, or a range beyond the
    // buffer, is an ArgumentOutOfRangeException.
    static std::shared_ptr<BEncodedValue> Decode(std::span<const uint8_t> buffer, int offset, int length,
                                                 bool strict);
    // Decodes one value at the reader's position and leaves the reader after it.
    static std::shared_ptr<BEncodedValue> Decode(RawReader& reader);
    // Decodes and requires the given kind, e.g. Decode<BEncodedDictionary>(bytes);
    // another kind fails with BEncodingException.
    template <typename T>
    static std::shared_ptr<T> Decode(std::span<const uint8_t> data, bool strict = false);

    virtual BEncodedKind Kind() const = 0;
    // This value as T, or null when it is another kind (no RTTI needed).
    template <typename T> T* As() { return Kind() == T::StaticKind ? static_cast<T*>(this) : nullptr; }
    template <typename T> const T* As() const {
        return Kind() == T::StaticKind ? static_cast<const T*>(this) : nullptr;
    }

    // The encoding in a new vector of exactly LengthInBytes() bytes.
    std::vector<uint8_t> Encode() const;
    // Writes the encoding into buffer at offset and returns the bytes written;
    // a buffer too small is an ArgumentOutOfRangeException (nothing written).
    size_t Encode(std::span<uint8_t> buffer, size_t offset) const;
    // Appends the encoding to out.
    void EncodeTo(std::vector<uint8_t>& out) const;
    // The exact length of the encoding.
    virtual size_t LengthInBytes() const = 0;

    // Same kind and same content (see each kind).
    virtual bool Equals(const BEncodedValue& other) const = 0;
    virtual int32_t GetHashCode() const = 0;
    virtual std::string ToString() const = 0;

    friend bool operator==(const BEncodedValue& a, const BEncodedValue& b) { return a.Equals(b); }

protected:
    BEncodedValue() = default;
    BEncodedValue(const BEncodedValue&) = default;
    BEncodedValue& operator=(const BEncodedValue&) = default;
    BEncodedValue(BEncodedValue&&) = default;
    BEncodedValue& operator=(BEncodedValue&&) = default;

    // Fills this value from the reader, consuming exactly its encoding.
    virtual void DecodeInternal(RawReader& reader) = 0;
    // Writes the encoding at dst, which has room for LengthInBytes() bytes;
    // returns the bytes written.
    virtual size_t EncodeInto(uint8_t* dst) const = 0;

    // Lets each kind reach the protected hooks of its children.
    static void DecodeChild(BEncodedValue& value, RawReader& reader) { value.DecodeInternal(reader); }
    static size_t EncodeChild(const BEncodedValue& value, uint8_t* dst) { return value.EncodeInto(dst); }

    // The encoding decoded as UTF-8, for the text form of containers.
    std::string EncodingAsText() const;
};

template <typename T> std::shared_ptr<T> BEncodedValue::Decode(std::span<const uint8_t> data, bool strict) {
    auto value = Decode(data, strict);
    if (value->Kind() != T::StaticKind)
        throw BEncodingException("Invalid data found. The value is not of the expected type");
    return std::static_pointer_cast<T>(std::move(value));
}

} // namespace Kelvane::BEncoding
