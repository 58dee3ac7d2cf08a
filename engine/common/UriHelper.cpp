/*
 * Converts text between plain, percent-encoded and HTML-escaped forms, each in one pass from left
 * to right. The encoder works byte by byte, so multi-byte UTF-8 becomes several escapes. Both
 * decoders are lenient: they emit input that forms no valid escape or reference as written instead
 * of failing. No state is kept between calls.
 */
#include "engine/common/UriHelper.hpp"

#include "platform/TextEncoding.hpp"

#include <array>

namespace Kelvane::Common {

using Platform::TextEncoding::AppendUtf8;
using Platform::TextEncoding::HexValue;

namespace {

// Explicit ranges keep the answer independent of the locale, and bytes from 0x80 up are never
// safe. "+" is absent on purpose: it must become "%2B", since UrlDecode reads a bare "+" as a
// space.
bool IsUrlSafe(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '!' || c == '*' || c == '(' || c == ')';
}

// The four hex digits at text[i..i+4) as a UTF-16 code unit, or -1.
int CodeUnitAt(std::string_view text, size_t i) {
    // The caller must make sure that four characters exist from i on; there is no bounds check
    // here.
    int value = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int digit = HexValue(text[i + k]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

std::string UriHelper::UrlEncode(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is the worst case, so the string never has to grow.
    out.reserve(bytes.size() * 3);
    for (uint8_t c : bytes) {
        if (IsUrlSafe(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high half comes first: 0xE9 gives Digits[14] and Digits[9], hence "%E9".
            out += Digits[c >> 4];
            out += Digits[c & 0x0F];
        }
    }
    return out;
}

std::string UriHelper::UrlEncode(std::string_view text) {
    return UrlEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> UriHelper::UrlDecode(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        if (c == '%') {
            // The last hex digit sits at i + 5, so that index must exist. If the digits turn out
            // invalid, control falls through to the "%XX" test, which "u" fails, and the "%" is
            // kept.
            if (i + 5 < n && text[i + 1] == 'u') {
                int unit = CodeUnitAt(text, i + 2);
                if (unit >= 0) {
                    // One less than the escape's six characters, as the loop's own ++i adds the
                    // last.
                    size_t consumed = 5;
                    char32_t codePoint = static_cast<char32_t>(unit);
                    // A surrogate pair written as two escapes is one character.
                    if (unit >= 0xD800 && unit <= 0xDBFF && i + 11 < n && text[i + 6] == '%' &&
                        text[i + 7] == 'u') {
                        const int low = CodeUnitAt(text, i + 8);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // Each half carries ten bits. For "%uD83D%uDE00" this is 0x10000 +
                            // (0x3D << 10) + 0x200 = 0x1F600. Without a valid low half, the second
                            // escape is left for the next round.
                            codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                        (static_cast<char32_t>(low) - 0xDC00);
                            consumed = 11;
                        }
                    }
                    std::string utf8;
                    AppendUtf8(utf8, codePoint);
                    out.insert(out.end(), utf8.begin(), utf8.end());
                    i += consumed;
                    continue;
                }
            }
            if (i + 2 < n) {
                const int high = HexValue(text[i + 1]);
                const int low = HexValue(text[i + 2]);
                if (high >= 0 && low >= 0) {
                    out.push_back(static_cast<uint8_t>(high * 16 + low));
                    i += 2;
                    continue;
                }
            }
        }
        // Everything else, a "%" that starts no escape included, is kept as
        // written; unescaped UTF-8 therefore survives.
        out.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

std::string UriHelper::UrlDecodeText(std::string_view text) {
    // Decoding finishes before the UTF-8 check because one character may span several escapes, as
    // in "%C3%A9".
    const auto bytes = UrlDecode(text);
    return Platform::TextEncoding::ToValidUtf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string UriHelper::HtmlDecode(std::string_view text) {
    struct Named {
        std::string_view name;
        char32_t codePoint;
    };
    static constexpr std::array<Named, 6> Names{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}}};
    constexpr size_t LongestReference = 10; // "#x10FFFF" and the longest name fit

    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        i = amp + 1;
        // Searching only a short window keeps a stray "&" from pairing with a distant semicolon.
        // When "&" is the last character, i equals the size, which substr accepts, and the window
        // is empty.
        const size_t semicolon = text.substr(i, LongestReference + 1).find(';');
        if (semicolon == std::string_view::npos || semicolon == 0) {
            out += '&';
            continue;
        }
        const std::string_view reference = text.substr(i, semicolon);
        char32_t codePoint = 0;
        bool known = false;
        if (reference[0] == '#') {
            const bool hex = reference.size() > 1 && (reference[1] == 'x' || reference[1] == 'X');
            const std::string_view digits = reference.substr(hex ? 2 : 1);
            uint32_t value = 0;
            // "&#;" and "&#x;" carry no digits and so stay as written.
            known = !digits.empty();
            for (char d : digits) {
                const int digit = hex ? HexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
                // Testing value before it is multiplied keeps it from wrapping: at most 0x10FFFF *
                // 16 + 15, which fits 32 bits. The final range check then rejects what went over.
                if (digit < 0 || value > 0x10FFFF) {
                    known = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            }
            known = known && value > 0 && value <= 0x10FFFF;
            codePoint = value;
        } else {
            for (const auto& named : Names)
                if (named.name == reference) {
                    codePoint = named.codePoint;
                    known = true;
                }
        }
        if (!known) {
            // Only the "&" is consumed, so the text after it is scanned again: in "&x&lt;" the
            // second reference is still found.
            out += '&';
            continue;
        }
        AppendUtf8(out, codePoint);
        // Resuming past the semicolon means output is never decoded twice: "&amp;lt;" yields
        // "&lt;", not "<".
        i += semicolon + 1;
    }
    return out;
}

} // namespace Kelvane::Common
