// BEncodedNumber: a bencoded 64-bit signed integer ("i42e"). Decoding is
// lenient as other clients are (leading zeros, "-0", even "ie" are read) and
// wraps on overflow rather than failing; encoding is always canonical.
#pragma once

#include "engine/bencoding/BEncodedValue.hpp"

#include <compare>

namespace Kelvane::BEncoding {

class BEncodedNumber final : public BEncodedValue {
public:
    static constexpr BEncodedKind StaticKind = BEncodedKind::Number;

    BEncodedNumber() = default;
    BEncodedNumber(int64_t number) : number_(number) {}

    BEncodedKind Kind() const override { return StaticKind; }

    int64_t Number() const { return number_; }
    void SetNumber(int64_t number) { number_ = number; }

    int CompareTo(const BEncodedNumber& other) const {
        return number_ < other.number_ ? -1 : number_ > other.number_;
    }

    size_t LengthInBytes() const override;
    bool Equals(const BEncodedValue& other) const override;
    // Low 32 bits XOR high 32 bits.
    int32_t GetHashCode() const override;
    std::string ToString() const override { return std::to_string(number_); }

    friend bool operator==(const BEncodedNumber& a, const BEncodedNumber& b) {
        return a.number_ == b.number_;
    }
    friend std::strong_ordering operator<=>(const BEncodedNumber& a, const BEncodedNumber& b) {
        return a.number_ <=> b.number_;
    }

protected:
    void DecodeInternal(RawReader& reader) override;
    size_t EncodeInto(uint8_t* dst) const override;

private:
    int64_t number_ = 0;
};

} // namespace Kelvane::BEncoding
