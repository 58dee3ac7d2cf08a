/*
 * Checks and repairs UTF-8, encodes single code points and prints bytes as hex. SequenceLength
 * decides what counts as well formed, and both the validating and the repairing scan move through
 * the input by the lengths it reports, so they agree on where a sequence is malformed. ToValidUtf8
 * validates first and rebuilds the text only when that fails. The functions keep no state between
 * calls.
 */
#include "platform/TextEncoding.hpp"

#include <cstring>

namespace Kelvane::Platform::TextEncoding {

namespace {

// Length of the well-formed sequence at i, or 0 when malformed; in that case
// *bad is the length of its maximal invalid prefix (at least 1), which is
// replaced by one U+FFFD as Unicode recommends.
size_t SequenceLength(std::string_view s, size_t i, size_t* bad) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80)
        return 1;
    size_t need = 0;
    // E0 80 80 would be an overlong form and ED A0 80 the surrogate U+D800, so these lead bytes
    // narrow the range; F0 and F4 do the same to keep the value within U+10000 to U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        const auto b = static_cast<uint8_t>(s[i + k]);
        const uint8_t min = k == 1 ? lo : 0x80;
        const uint8_t max = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the caller examines it again as a possible start.
        // In E2 82 41, k is 2 at 41: the first two bytes become one U+FFFD and the letter A
        // survives.
        if (b < min || b > max) {
            *bad = k;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

size_t FirstInvalidUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs eight bytes at a time: pages are mostly ASCII.
        if (bytes.size() - i >= 8) {
            uint64_t word;
            // Copying avoids a misaligned read, and the mask below is the same for every byte, so
            // byte order does not matter.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        const size_t n = SequenceLength(bytes, i, &bad);
        if (n == 0)
            return i;
        i += n;
    }
    return std::string_view::npos;
}

bool IsValidUtf8(std::string_view bytes) {
    return FirstInvalidUtf8(bytes) == std::string_view::npos;
}

std::string ToValidUtf8(std::string_view bytes) {
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    std::string out;
    // A lone bad byte turns into three, so this is only a first guess and the string may still
    // grow.
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = SequenceLength(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ToHex(std::span<const uint8_t> bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace Kelvane::Platform::TextEncoding
