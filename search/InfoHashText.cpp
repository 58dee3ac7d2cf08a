/*
 * Judges a candidate info hash by its shape alone: white space is stripped from both ends, then
 * length and alphabet are tested together, and the text is copied out only on a match.
 */
#include "search/InfoHashText.hpp"

#include <algorithm>

namespace Kelvane::SearchProviders {

std::optional<std::string> InfoHashText::Checked(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    const auto isBase32 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    };
    if (text.size() == 40 && std::all_of(text.begin(), text.end(), isHex))
        return std::string(text);
    if (text.size() == 32 && std::all_of(text.begin(), text.end(), isBase32))
        return std::string(text);
    // A 39-digit hex text, a 32-character text containing 0, 1, 8 or 9, and an empty text end
    // here.
    return std::nullopt;
}

} // namespace Kelvane::SearchProviders
