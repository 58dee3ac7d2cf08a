// Small text conversions shared by every layer: UTF-8 validation with
// replacement (bytes from peers and files are not trusted to be UTF-8) and
// hexadecimal digits. Text in this system is UTF-8 in std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Kelvane::Platform::TextEncoding {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// values beyond U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// The offset of the first malformed sequence, or npos when there is none.
size_t FirstInvalidUtf8(std::string_view bytes);
// The bytes read as UTF-8, each malformed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);
// Appends the UTF-8 form of a code point; surrogates and values beyond
// U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t codePoint);

// Two hex digits per byte, most significant nibble first.
std::string ToHex(std::span<const uint8_t> bytes, bool upperCase = true);
// The value of one hex digit in either case, or -1.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace Kelvane::Platform::TextEncoding
