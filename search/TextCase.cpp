/*
 * Lower-cases UTF-8 text and compares strings without regard to ASCII case. ToLower decodes one
 * code point at a time, maps it and encodes it again, and copies malformed bytes as they are, so
 * it accepts any input. Its one piece of shared state is a locale object made on first use.
 * EqualsIgnoringCase works on bytes alone and folds only A to Z.
 */
#include "search/TextCase.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace Kelvane::SearchProviders {

namespace {

// The C.UTF-8 locale's case table, whatever locale the process runs in.
locale_t Utf8Locale() {
    // Made once, even when several threads come first together, and kept for the life of the
    // process. It is null when newlocale fails; ToLower then changes ASCII letters only.
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return made;
    }();
    return locale;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 shows the split into six-bit groups: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one well-formed UTF-8 sequence at text[i]; 0 length when it is not one.
std::size_t Decode(std::string_view text, std::size_t i, char32_t& c) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length. The bytes C0 80 decode to 0,
        // below 0x80, and are refused at the end as overlong.
        length = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, since byte() does no bounds check.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms, values past the end of Unicode, and surrogates, which UTF-8 may not
    // carry.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string TextCase::ToLower(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    const locale_t locale = Utf8Locale();
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = Decode(text, i, c);
        if (length == 0) {
            // Only the one bad byte is copied and decoding resumes at the next, so a stray byte
            // does not swallow the valid text after it.
            lower.push_back(text[i]);
            ++i;
            continue;
        }
        if (c < 0x80) {
            lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (locale) {
            AppendUtf8(lower, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
        } else {
            lower.append(text.substr(i, length));
        }
        // Advances by the length read, not written: a lower-case form can be shorter or longer in
        // UTF-8 than its capital.
        i += length;
    }
    return lower;
}

bool TextCase::EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Folding ASCII never changes the number of bytes, so different sizes cannot be equal.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Bytes outside A to Z must match exactly, so U+00C9 and U+00E9 differ here although
        // ToLower can map one to the other.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace Kelvane::SearchProviders
