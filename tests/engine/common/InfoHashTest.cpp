/*
 * Tests the 20-byte info hash as a value: its hex and base32 texts, the refusal of malformed
 * input, and equality and hashing. One fixed byte pattern from Sample feeds the conversions and
 * comparisons, so the expected texts can be written out as literals.
 */
#include "engine/common/InfoHash.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

using Kelvane::Common::InfoHash;
using Kelvane::Platform::ArgumentException;
using Kelvane::Platform::FormatException;

namespace {

// Steps by 13 from 0x0F, so the first byte needs a leading zero in hex. The last sum, 19 * 13 + 15
// = 262, wraps to 0x06.
std::vector<uint8_t> Sample() {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 13 + 0x0F));
    return bytes;
}

} // namespace

TEST(InfoHashTest, HexAndBase32FormsReadBackInEitherCase) {
    const InfoHash hash(Sample());
    const std::string hex = hash.ToHex();
    EXPECT_EQ(hex, "0F1C293643505D6A7784919EABB8C5D2DFECF906");
    EXPECT_EQ(InfoHash::FromHex(hex), hash);
    std::string lower = hex;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(InfoHash::FromHex(lower), hash);

    // RFC 4648 base32 of these bytes, as python's base64.b32encode gives it.
    const std::string base32 = hash.ToBase32();
    // 160 bits split evenly into 32 groups of 5, so the text has no padding.
    EXPECT_EQ(base32, "b4ocsnsdkbowu54esgpkxogf2lp6z6ig");
    EXPECT_EQ(InfoHash::FromBase32(base32), hash);
    std::string upper = base32;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(InfoHash::FromBase32(upper), hash);

    // White space around a digit within a pair is tolerated.
    EXPECT_EQ(InfoHash::FromHex(" F1C293643505D6A7784919EABB8C5D2DFECF906"), hash);
}

TEST(InfoHashTest, MalformedTextsAreRefused) {
    struct Case {
        std::string text;
        bool base32;
        std::string message;
    };
    // The length is tested before the characters. The last two texts have the full 32 characters
    // but end in 1 and =, which are not base32 digits.
    const Case cases[] = {
        {std::string(39, 'a'), false, "Infohash must be 40 characters long"},
        {std::string(41, 'a'), false, "Infohash must be 40 characters long"},
        {std::string(31, 'a'), true, "Infohash must be a base32 encoded 32 character string"},
        {std::string(31, 'a') + "1", true, "Value is not a valid base32 encoded string"},
        {std::string(31, 'a') + "=", true, "Value is not a valid base32 encoded string"},
    };
    for (const auto& c : cases) {
        try {
            c.base32 ? InfoHash::FromBase32(c.text) : InfoHash::FromHex(c.text);
            ADD_FAILURE() << c.text;
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // These are 40 characters long and so get past the length check. The final pair fails: a digit
    // followed by a non-digit, blanks with no digit, and a sign.
    EXPECT_THROW(InfoHash::FromHex(std::string(38, '0') + "0g"), FormatException);
    EXPECT_THROW(InfoHash::FromHex(std::string(38, '0') + "  "), FormatException);
    EXPECT_THROW(InfoHash::FromHex(std::string(38, '0') + "-1"), FormatException);
    try {
        InfoHash(std::vector<uint8_t>(19));
        ADD_FAILURE();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Infohash must be exactly 20 bytes long");
    }
}

TEST(InfoHashTest, IsAValueThatOwnsItsBytes) {
    auto bytes = Sample();
    const InfoHash hash(bytes);
    // Alters the caller's vector after construction. A hash that merely pointed at it would still
    // compare equal here; the same flip below restores the byte.
    bytes[0] ^= 0xFF;
    EXPECT_FALSE(hash.Equals(bytes));
    bytes[0] ^= 0xFF;
    EXPECT_TRUE(hash.Equals(bytes));
    // A matching prefix is not enough, the length has to agree as well.
    EXPECT_FALSE(hash.Equals(std::span<const uint8_t>(bytes).first(19)));

    const InfoHash same(Sample());
    EXPECT_EQ(hash, same);
    EXPECT_EQ(hash.GetHashCode(), same.GetHashCode());
    // The sample begins 0F 1C 29 36, which read with the lowest byte first is 0x36291C0F.
    EXPECT_EQ(hash.GetHashCode(), 0x3629'1C0F); // the first four bytes, little-endian
    EXPECT_EQ(hash.ToString(), same.ToString());

    // The last byte lies outside the four that make up the hash code, so equality and the text
    // form have to show the difference.
    bytes[19] ^= 1;
    const InfoHash other(bytes);
    EXPECT_NE(hash, other);
    EXPECT_NE(hash.ToString(), other.ToString());
    std::unordered_set<InfoHash> set{hash, same, other};
    // hash and same collapse into one entry, other is the second.
    EXPECT_EQ(set.size(), 2u);

    // Absent hashes: two absent are equal, one absent is not.
    std::optional<InfoHash> none, some = hash;
    EXPECT_TRUE(none == std::optional<InfoHash>());
    EXPECT_FALSE(none == some);
}
