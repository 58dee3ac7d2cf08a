/*
 * Converts between a signed 64-bit integer and its decimal bencoded form. Both directions do their
 * arithmetic on unsigned values, where wrapping is defined, and apply the sign separately.
 * LengthInBytes must agree exactly with what EncodeInto writes, as the buffer is sized from it.
 */
#include "engine/bencoding/BEncodedNumber.hpp"

namespace Kelvane::BEncoding {

namespace {

// The magnitude as unsigned, so that the most negative value has one too.
uint64_t Magnitude(int64_t n) {
    return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

// Zero counts as one digit, matching the loop in EncodeInto that writes at least one.
size_t DecimalDigits(uint64_t n) {
    size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

size_t BEncodedNumber::LengthInBytes() const {
    // Two for 'i' and 'e', one for a minus sign: -42 gives 2 + 1 + 2 = 5, as in i-42e.
    return 2 + (number_ < 0 ? 1 : 0) + DecimalDigits(Magnitude(number_));
}

bool BEncodedNumber::Equals(const BEncodedValue& other) const {
    const auto* n = other.As<BEncodedNumber>();
    return n != nullptr && n->number_ == number_;
}

int32_t BEncodedNumber::GetHashCode() const {
    const auto bits = static_cast<uint64_t>(number_);
    return static_cast<int32_t>(static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32));
}

void BEncodedNumber::DecodeInternal(RawReader& reader) {
    if (reader.ReadByte() != 'i')
        throw BEncodingException("Invalid data found. Aborting.");
    bool negative = false;
    // Only one sign is taken; a second '-' reaches the digit check and is refused.
    if (reader.PeekByte() == '-') {
        reader.ReadByte();
        negative = true;
    }
    // Unsigned arithmetic: an overlong number wraps (as other clients read
    // it) instead of overflowing a signed value.
    uint64_t value = 0;
    for (int next = reader.PeekByte(); next != -1 && next != 'e'; next = reader.PeekByte()) {
        if (next < '0' || next > '9')
            throw BEncodingException("Invalid number found.");
        value = value * 10 + static_cast<uint64_t>(next - '0');
        reader.ReadByte();
    }
    if (reader.ReadByte() != 'e')
        throw BEncodingException("Invalid data found. Aborting.");
    // Negated while still unsigned: 42 becomes 2^64 - 42, which the cast turns into -42.
    number_ = static_cast<int64_t>(negative ? 0 - value : value);
}

size_t BEncodedNumber::EncodeInto(uint8_t* dst) const {
    uint8_t* out = dst;
    *out++ = 'i';
    if (number_ < 0)
        *out++ = '-';
    // Ample room: the largest magnitude, 2^63, has 19 digits.
    char digits[24];
    size_t n = 0;
    uint64_t magnitude = Magnitude(number_);
    // Digits come out lowest first, so 42 is stored as '2', '4' and then copied backwards.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0)
        *out++ = static_cast<uint8_t>(digits[--n]);
    *out++ = 'e';
    return static_cast<size_t>(out - dst);
}

} // namespace Kelvane::BEncoding
