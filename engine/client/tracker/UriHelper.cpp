#include "engine/client/tracker/UriHelper.hpp"

namespace Kelvane::Client::Tracker {

std::string UriHelper::UrlEncode(std::span<const std::uint8_t> bytes) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const auto byte : bytes) {
        const char c = static_cast<char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
            c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '_') {
            text.push_back(c);
        } else {
            // A space too: trackers that read the query by RFC 3986 (opentracker)
            // take a "+" for the byte 0x2B, and an info hash with a 0x20 in it
            // would name another torrent.
            text.push_back('%');
            text.push_back(Hex[byte >> 4]);
            text.push_back(Hex[byte & 0x0F]);
        }
    }
    return text;
}

std::string UriHelper::UrlEncode(std::string_view text) {
    return UrlEncode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace Kelvane::Client::Tracker
