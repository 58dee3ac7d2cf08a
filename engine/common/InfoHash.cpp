/*
 * Converts a 20-byte hash to and from hex and base32 text. Each reader checks the text length
 * first, which keeps its later indexing in bounds, then fills a local array and builds the hash
 * only once all characters are accepted. Base32 is handled as four groups of 5 bytes and 8
 * characters, 40 bits each, so 20 bytes come out even and no padding arises.
 */
#include "engine/common/InfoHash.hpp"

#include "platform/Exceptions.hpp"
#include "platform/TextEncoding.hpp"

#include <algorithm>

namespace Kelvane::Common {

namespace {

constexpr std::string_view Base32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// A character's place in the alphabet is its value: 'a' is 0 and '2' is 26. Upper case is folded
// first, and -1 marks characters such as '0' or '8' that the alphabet lacks.
int Base32Value(char c) {
    if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    const auto position = Base32Alphabet.find(c);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

bool IsWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One byte from a pair of characters: one or two hex digits, white space
// around them allowed (" F" is 0x0F).
uint8_t ParseHexPair(std::string_view pair) {
    while (!pair.empty() && IsWhiteSpace(pair.front()))
        pair.remove_prefix(1);
    while (!pair.empty() && IsWhiteSpace(pair.back()))
        pair.remove_suffix(1);
    // "1f" gives 1 * 16 + 15 = 31. Two characters at most reach 255, so the final cast loses
    // nothing.
    int value = 0;
    for (char c : pair) {
        const int digit = Platform::TextEncoding::HexValue(c);
        if (digit < 0) {
            value = -1;
            break;
        }
        value = value * 16 + digit;
    }
    // A pair of blanks is trimmed to nothing and leaves value at 0, so emptiness needs its own
    // test or blanks would read as a zero byte.
    if (pair.empty() || value < 0)
        throw Platform::FormatException("Could not find any recognizable digits.");
    return static_cast<uint8_t>(value);
}

} // namespace

InfoHash::InfoHash(std::span<const uint8_t> infoHash) {
    if (infoHash.size() != Size)
        throw Platform::ArgumentException("Infohash must be exactly 20 bytes long", "infoHash");
    std::copy(infoHash.begin(), infoHash.end(), hash_.begin());
}

std::string InfoHash::ToHex() const {
    return Platform::TextEncoding::ToHex(hash_, true);
}

std::string InfoHash::ToBase32() const {
    std::string text;
    text.reserve(32);
    for (size_t group = 0; group < 4; ++group) {
        uint64_t bits = 0;
        for (size_t i = 0; i < 5; ++i)
            bits = (bits << 8) | hash_[group * 5 + i];
        // Starts at 35 so the top five of the 40 bits come out first, giving eight characters per
        // group.
        for (int shift = 35; shift >= 0; shift -= 5)
            text += Base32Alphabet[(bits >> shift) & 0x1F];
    }
    return text;
}

InfoHash InfoHash::FromHex(std::string_view infoHash) {
    if (infoHash.size() != 40)
        throw Platform::ArgumentException("Infohash must be 40 characters long", "infoHash");
    std::array<uint8_t, Size> bytes{};
    for (size_t i = 0; i < Size; ++i)
        bytes[i] = ParseHexPair(infoHash.substr(2 * i, 2));
    return InfoHash(bytes);
}

InfoHash InfoHash::FromBase32(std::string_view infoHash) {
    if (infoHash.size() != 32)
        throw Platform::ArgumentException("Infohash must be a base32 encoded 32 character string",
                                          "infoHash");
    std::array<uint8_t, Size> bytes{};
    for (size_t group = 0; group < 4; ++group) {
        uint64_t bits = 0;
        for (size_t i = 0; i < 8; ++i) {
            const int value = Base32Value(infoHash[group * 8 + i]);
            if (value < 0)
                throw Platform::ArgumentException("Value is not a valid base32 encoded string", "infoHash");
            bits = (bits << 5) | static_cast<uint64_t>(value);
        }
        // Undoes the packing from the top: byte 0 is bits 39 to 32, byte 4 bits 7 to 0, and the
        // cast drops everything higher.
        for (size_t i = 0; i < 5; ++i)
            bytes[group * 5 + i] = static_cast<uint8_t>(bits >> (32 - 8 * i));
    }
    return InfoHash(bytes);
}

bool InfoHash::Equals(std::span<const uint8_t> bytes) const {
    // The size test must come first, since std::equal would read past hash_ for a longer input and
    // accept a shorter one that matches as a prefix.
    return bytes.size() == Size && std::equal(bytes.begin(), bytes.end(), hash_.begin());
}

int32_t InfoHash::GetHashCode() const {
    // The casts come before the shifts because a byte is promoted to signed int, where a shift by
    // 24 could reach the sign bit.
    const uint32_t value = static_cast<uint32_t>(hash_[0]) | static_cast<uint32_t>(hash_[1]) << 8 |
                           static_cast<uint32_t>(hash_[2]) << 16 | static_cast<uint32_t>(hash_[3]) << 24;
    return static_cast<int32_t>(value);
}

} // namespace Kelvane::Common
