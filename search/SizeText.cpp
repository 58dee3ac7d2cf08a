#include "search/SizeText.hpp"

#include <limits>

namespace Kelvane::SearchProviders {

std::optional<std::int64_t> SizeText::Bytes(std::string_view number, std::int64_t unit) {
    if (number.empty())
        return 0;
    unsigned __int128 whole = 0;
    unsigned __int128 scale = 1;
    bool seenPoint = false;
    bool seenDigit = false;
    for (char c : number) {
        if (c == '.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        seenDigit = true;
        // Digits beyond what 64 bits can hold change nothing but the clamp.
        if (whole < (static_cast<unsigned __int128>(1) << 100)) {
            whole = whole * 10 + static_cast<unsigned>(c - '0');
            if (seenPoint)
                scale *= 10;
        }
    }
    if (!seenDigit)
        return std::nullopt;
    const unsigned __int128 bytes = whole * static_cast<unsigned __int128>(unit) / scale;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

std::optional<std::int32_t> SizeText::Count(std::string_view text, std::string_view ignored) {
    std::int64_t value = 0;
    bool negative = false;
    bool seenDigit = false;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    std::size_t end = text.size();
    while (end > i &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    if (i < end && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    for (; i < end; ++i) {
        const char c = text[i];
        if (ignored.find(c) != std::string_view::npos)
            continue;
        if (c < '0' || c > '9')
            return std::nullopt;
        seenDigit = true;
        value = value * 10 + (c - '0');
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
            return std::nullopt;
    }
    if (!seenDigit)
        return std::nullopt;
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace Kelvane::SearchProviders
