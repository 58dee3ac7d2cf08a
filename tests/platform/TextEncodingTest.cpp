/*
 * Checks the conversion of arbitrary bytes and code points to valid UTF-8, and of bytes to and
 * from hexadecimal digits.
 */
#include "platform/TextEncoding.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Platform::TextEncoding;

TEST(TextEncodingTest, MalformedUtf8BecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    // Each pair holds an input and its repaired form. "\xFF" and "b" are separate literals because
    // b is a hex digit and would join the escape. The NUL case passes a length, since a plain
    // literal would end up empty.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                 // overlong
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // beyond U+10FFFF
        {"\xE2\x82", R},                     // truncated: one replacement for the maximal prefix
        {"\xE2\x82x", R + "x"},
        {"\xF0\x9F\x98", R},
        {std::string("\0", 1), std::string("\0", 1)},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ToValidUtf8(in), out);
        // Text is valid exactly when the repair leaves it unchanged.
        EXPECT_EQ(IsValidUtf8(in), in == out);
    }
}

TEST(TextEncodingTest, CodePointsAndHex) {
    std::string out;
    // The last two are a surrogate and a value beyond U+10FFFF, so each yields a replacement
    // character.
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
        AppendUtf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");

    const uint8_t bytes[] = {0x00, 0x9A, 0xFF};
    EXPECT_EQ(ToHex(bytes), "009AFF");
    EXPECT_EQ(ToHex(bytes, false), "009aff");
    EXPECT_EQ(HexValue('f'), 15);
    EXPECT_EQ(HexValue('G'), -1);
}
