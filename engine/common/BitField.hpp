// BitField: the engine's set of pieces (verified pieces, a peer's pieces, the
// pieces a file covers, what the picker may choose). Bit i is held in 32-bit
// word i / 32 at position 31 - i % 32, so the lowest index is the most
// significant bit, as in the packed form of the wire bitfield message and the
// fast-resume record. A small value type; TrueCount is always exact and the
// spare bits beyond Length are always clear.
#pragma once

#include "engine/common/IndexIterator.hpp"

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Common {

class BitField {
public:
    // A negative length is an ArgumentOutOfRangeException naming "length".
    explicit BitField(int length);

    int Length() const { return length_; }
    int TrueCount() const { return trueCount_; }
    bool AllTrue() const { return trueCount_ == length_; }
    bool AllFalse() const { return trueCount_ == 0; }
    // TrueCount / Length * 100; NaN for a zero-length field.
    double PercentComplete() const;

    // Index outside [0, Length) is an ArgumentOutOfRangeException naming "index".
    bool Get(int index) const;
    bool operator[](int index) const { return Get(index); }
    BitField& Set(int index, bool value);
    BitField& SetAll(bool value);
    // Clears the spare bits and recounts TrueCount.
    BitField& Normalise();

    // The operations below change this field in place. A null or different-
    // length other is an ArgumentException "BitFields are of different
    // lengths" naming "value", and this field is left as it was.
    BitField& CopyFrom(const BitField& value);
    BitField& Not();
    BitField& And(const BitField& value);
    // Clears every bit that is set in value.
    BitField& NAnd(const BitField& value);
    BitField& Or(const BitField& value);

    // The lowest index in [startIndex, endIndex] (and below Length) whose bit is
    // set (clear), or -1. endIndex beyond Length acts as Length - 1; a
    // startIndex below -31 is an ArgumentOutOfRangeException naming "startIndex".
    int FirstTrue(int startIndex, int endIndex) const;
    int FirstFalse(int startIndex, int endIndex) const;
    int FirstTrue() const { return FirstTrue(0, length_ - 1); }
    int FirstFalse() const { return FirstFalse(0, length_ - 1); }

    // The packed form: (Length + 7) / 8 bytes, bit i in bit 7 - i % 8 of byte i / 8.
    // Worked out in 64 bits: Length + 7 overflows for lengths near the largest int.
    int LengthInBytes() const { return static_cast<int>((static_cast<int64_t>(length_) + 7) / 8); }
    std::vector<uint8_t> ToByteArray() const;
    // Writes the packed form at offset; too short a buffer is an
    // ArgumentOutOfRangeException naming "buffer" (nothing written).
    void ToByteArray(std::span<uint8_t> buffer, size_t offset) const;
    // Reads the packed form at offset; set bits past Length in the last byte
    // are dropped. Too short a buffer is an ArgumentOutOfRangeException naming
    // "buffer" (the field is unchanged).
    BitField& FromArray(std::span<const uint8_t> buffer, size_t offset);

    bool Equals(const BitField& other) const;
    friend bool operator==(const BitField& a, const BitField& b) { return a.Equals(b); }
    // The sum of the words, wrapping.
    int32_t GetHashCode() const;
    // "T" or "F" per bit, separated by single spaces.
    std::string ToString() const;

    // Enumeration yields Length booleans, bit 0 first.
    using const_iterator = IndexIterator<BitField, &BitField::Get, int, std::forward_iterator_tag>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, length_}; }

private:
    void CheckIndex(int index) const;
    void CheckSameLength(const BitField& value) const;
    uint32_t LastWordMask() const;

    std::vector<uint32_t> words_;
    int length_ = 0;
    int trueCount_ = 0;
};

} // namespace Kelvane::Common
