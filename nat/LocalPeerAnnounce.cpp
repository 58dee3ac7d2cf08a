/*
 * Turns an announce into datagram text and reads such text back. Parse walks the text line by
 * line: the request line must come first, then each header is split at its first colon and matched
 * by name, until an empty line ends the headers. Values are checked as they are met, and whether
 * the required headers were present is decided only after the loop.
 */
#include "nat/LocalPeerAnnounce.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace Kelvane::NAT {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // Lines are cut at the newline, so the carriage return of a CRLF ending is still at the back
    // here. Removing it is what makes the closing "\r" line count as empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast keeps bytes above 127 from reaching tolower as negative values, which is
               // undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// True for empty text as well, so the caller has to check the length itself.
bool IsHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

std::string LocalPeerAnnounce::Format(int port, const Common::InfoHash& infoHash, std::string_view cookie) {
    std::string text = "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: " + std::to_string(port) +
                       "\r\nInfohash: " + infoHash.ToHex() + "\r\n";
    if (!cookie.empty()) {
        text += "cookie: ";
        text += cookie;
        text += "\r\n";
    }
    // The last header already ended its own line, so the first pair here is the empty line that
    // ends the headers. Parse stops there and leaves the second pair unread.
    return text + "\r\n\r\n";
}

std::optional<LocalPeerAnnounce> LocalPeerAnnounce::Parse(std::string_view text) {
    LocalPeerAnnounce announce;
    bool first = true;
    bool host = false;
    bool ended = false;
    bool port = false;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos)
            break; // a line without its end: the headers never ended
        const auto line = Trim(text.substr(0, newline));
        text.remove_prefix(newline + 1);
        if (first) {
            if (line != "BT-SEARCH * HTTP/1.1")
                return std::nullopt;
            first = false;
            continue;
        }
        if (line.empty()) {
            ended = true;
            break;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        const auto name = Trim(line.substr(0, colon));
        const auto value = Trim(line.substr(colon + 1));
        if (SameName(name, "Host")) {
            host = true;
        } else if (SameName(name, "Port")) {
            int number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            // from_chars stops at the first character that is not a digit, hence the check that it
            // reached the end: "6881x" yields 6881 but is refused. 70000 fits an int and fails the
            // range test, while a number too big for an int sets error.
            if (error != std::errc() || end != value.data() + value.size() || number < 1 || number > 65535)
                return std::nullopt;
            announce.Port = number;
            port = true;
        } else if (SameName(name, "Infohash")) {
            if (value.size() != 40 || !IsHex(value))
                return std::nullopt;
            // Hashes are collected in order and repeats are kept. A repeated Port or cookie line
            // instead replaces the earlier value.
            announce.InfoHashes.push_back(Common::InfoHash::FromHex(value));
        } else if (SameName(name, "cookie")) {
            announce.Cookie = std::string(value);
        }
        // Other headers are a newer sender's business.
    }
    if (!ended || !host || !port || announce.InfoHashes.empty())
        return std::nullopt;
    return announce;
}

} // namespace Kelvane::NAT
