// Percent-encoding of bytes for announce URLs: letters, digits and
// ! ' ( ) * - . _ stay, every other byte (a space too) becomes "%xx" in lower
// case. Info hashes and peer ids are encoded byte for byte with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Kelvane::Client::Tracker {

class UriHelper {
public:
    static std::string UrlEncode(std::span<const std::uint8_t> bytes);
    static std::string UrlEncode(std::string_view text);
};

} // namespace Kelvane::Client::Tracker
