/*
 * Reads printed numbers into integers without floating point, so no rounding creeps in. Bytes
 * scales the whole part and the fraction separately and adds them; Count reads a signed whole
 * number past blanks and ignored characters. Both return nothing for malformed text, but they
 * differ at the edges: Bytes clamps a result that is too large and reads empty text as 0, while
 * Count refuses both.
 */
#include "search/SizeText.hpp"

#include <algorithm>
#include <limits>

namespace Kelvane::SearchProviders {

std::optional<std::int64_t> SizeText::Bytes(std::string_view number, std::int64_t unit) {
    if (number.empty())
        return 0;
    const auto point = number.find('.');
    // Without a point this is the whole text. A second point stays in the fraction and fails the
    // digit test, so "1.2.3" is absent.
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // One side may be empty, as in ".5" or "5.", but a lone "." has no digits and is absent.
    if (!std::all_of(whole.begin(), whole.end(), isDigit) ||
        !std::all_of(fraction.begin(), fraction.end(), isDigit) || whole.size() + fraction.size() == 0)
        return std::nullopt;
    constexpr auto largest = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    // A negative unit counts as 0.
    const auto scale = static_cast<unsigned __int128>(std::max<std::int64_t>(unit, 0));
    // The whole part times the unit; past the largest it stays past it.
    unsigned __int128 bytes = 0;
    for (char c : whole) {
        bytes = bytes * 10 + static_cast<unsigned>(c - '0');
        // Leaving here keeps a long run of digits from wrapping, and keeps both factors below
        // 2^63, so the product after the loop fits in 128 bits.
        if (bytes > largest)
            return scale == 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    bytes *= scale;
    // The fraction's bytes, floor(unit * 0.ddd), from its last digit to its
    // first: each step's floor keeps the final floor exact, and every value
    // stays below ten units, however many digits a page prints.
    unsigned __int128 part = 0;
    // For "25" and a unit of 1024: (5 * 1024 + 0) / 10 = 512, then (2 * 1024 + 512) / 10 = 256, a
    // quarter of the unit.
    for (auto at = fraction.rbegin(); at != fraction.rend(); ++at)
        part = (static_cast<unsigned>(*at - '0') * scale + part) / 10;
    bytes += part;
    if (bytes > largest)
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
    // A sign is taken only here, ahead of any digit or ignored character.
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
        // Lets 2147483648 through because it is the magnitude of the smallest 32-bit value; the
        // range test after the sign refuses it when positive. Stopping here also keeps value from
        // overflowing on long input.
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
