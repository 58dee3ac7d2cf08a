// BEncodedString: a bencoded byte string ("4:spam"). The bytes are arbitrary
// (piece hashes, compact peers, peer ids); Text() reads them as UTF-8 for the
// many keys and values that are text. Ordering is raw byte order, which is the
// order of dictionary keys on the wire ("B" < "a" < "ab" < "abc").
#pragma once

#include "engine/bencoding/BEncodedValue.hpp"

#include <compare>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>

namespace Kelvane::BEncoding {

class BEncodedString final : public BEncodedValue {
public:
    static constexpr BEncodedKind StaticKind = BEncodedKind::String;

    BEncodedString() = default;
    // From text: its UTF-8 bytes (a text converts implicitly, like a key literal).
    BEncodedString(std::string_view text) : bytes_(text) {}
    BEncodedString(const char* text) : bytes_(text) {}
    BEncodedString(std::string&& text) : bytes_(std::move(text)) {}
    BEncodedString(const std::string& text) : bytes_(text) {}
    // From raw bytes.
    explicit BEncodedString(std::span<const uint8_t> bytes)
        : bytes_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
    explicit BEncodedString(const std::vector<uint8_t>& bytes)
        : BEncodedString(std::span<const uint8_t>(bytes)) {}

    BEncodedString(const BEncodedString&) = default;
    BEncodedString& operator=(const BEncodedString&) = default;
    BEncodedString(BEncodedString&&) noexcept = default;
    BEncodedString& operator=(BEncodedString&&) noexcept = default;

    BEncodedKind Kind() const override { return StaticKind; }

    std::span<const uint8_t> Bytes() const {
        return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
    }
    std::vector<uint8_t> ToBytes() const { return {Bytes().begin(), Bytes().end()}; }
    // The raw bytes as characters, no validation: for comparing with ASCII keys.
    std::string_view TextView() const { return bytes_; }
    size_t Size() const { return bytes_.size(); }
    bool Empty() const { return bytes_.empty(); }

    // The bytes as UTF-8; malformed sequences become U+FFFD.
    std::string Text() const;
    void SetText(std::string_view text) { bytes_.assign(text); }
    void SetBytes(std::span<const uint8_t> bytes) {
        bytes_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Raw byte order: negative, zero or positive as in the key order of dictionaries.
    int CompareTo(const BEncodedString& other) const { return Compare(bytes_, other.bytes_); }
    static int Compare(std::string_view a, std::string_view b);

    size_t LengthInBytes() const override;
    bool Equals(const BEncodedValue& other) const override;
    // The sum of the bytes, wrapping.
    int32_t GetHashCode() const override;
    std::string ToString() const override { return Text(); }

    friend bool operator==(const BEncodedString& a, const BEncodedString& b) { return a.bytes_ == b.bytes_; }
    // Against any text: a literal, std::string or std::string_view.
    template <typename T>
    requires std::is_convertible_v<const T&, std::string_view>
    friend bool operator==(const BEncodedString& a, const T& text) {
        return a.bytes_ == std::string_view(text);
    }
    friend std::strong_ordering operator<=>(const BEncodedString& a, const BEncodedString& b) {
        return Compare(a.bytes_, b.bytes_) <=> 0;
    }

protected:
    void DecodeInternal(RawReader& reader) override;
    size_t EncodeInto(uint8_t* dst) const override;

private:
    // std::string rather than a byte vector: most keys and many values are
    // short, and the small-string buffer spares them an allocation each.
    std::string bytes_;
};

} // namespace Kelvane::BEncoding

template <> struct std::hash<Kelvane::BEncoding::BEncodedString> {
    size_t operator()(const Kelvane::BEncoding::BEncodedString& s) const noexcept {
        return std::hash<std::string_view>{}(s.TextView());
    }
};
