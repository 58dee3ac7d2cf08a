// What the search page targets share: a fixed "now" for the dates a page
// gives relative to it, and the check that a URL taken from a page is an
// http(s) URL on the site's own host, read without the site's own parser.
#pragma once

#include "search/DateTime.hpp"
#include "tests/fuzz/FuzzTarget.hpp"

#include <cctype>
#include <chrono>
#include <string_view>

namespace Kelvane::Fuzz {

inline SearchProviders::DateTime FixedNow() {
    using namespace std::chrono;
    return SearchProviders::DateTime(sys_days(year(2014) / June / 15)) + hours(12);
}

inline bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An absolute URL, http or https, whose authority (after any user
// information) is host, with no port or the base's port (https, 443), and
// whose part before any fragment (what goes on the wire) is printable ASCII:
// what a download may be sent to.
inline bool IsOnHttpsSite(std::string_view url, std::string_view host) {
    for (char c : url.substr(0, url.find('#')))
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    std::string_view rest;
    bool https = false;
    if (url.size() > 8 && SameText(url.substr(0, 8), "https://")) {
        rest = url.substr(8);
        https = true;
    } else if (url.size() > 7 && SameText(url.substr(0, 7), "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    const auto colon = authority.find(':');
    const std::string_view name = authority.substr(0, colon);
    if (!SameText(name, host))
        return false;
    if (colon == std::string_view::npos)
        return https;
    return authority.substr(colon + 1) == "443";
}

inline bool IsHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

} // namespace Kelvane::Fuzz
