// URL and HTML text conversions for magnet links and tracker requests: the
// percent-encoding that links are built with, the lenient decoding that links
// found in the wild need, and HTML character references for links copied from
// web pages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::Common {

class UriHelper {
public:
    // Percent-encodes bytes: letters, digits and "-_.!*()" stay, a space
    // becomes "+", every other byte is "%XX" in upper-case hex.
    static std::string UrlEncode(std::span<const uint8_t> bytes);
    static std::string UrlEncode(std::string_view text);

    // "+" is a space, "%XX" a byte, "%uXXXX" a UTF-16 code unit (one byte below
    // 256, else its UTF-8 form); a "%" that starts no valid escape stays as it
    // is. Other bytes are kept unchanged, so unescaped UTF-8 passes through.
    static std::vector<uint8_t> UrlDecode(std::string_view text);
    // UrlDecode read as UTF-8 (malformed sequences become U+FFFD).
    static std::string UrlDecodeText(std::string_view text);

    // Replaces character references (&amp; &lt; &gt; &quot; &apos; &nbsp;,
    // &#NNN; and &#xHH;) by the characters they stand for; anything else,
    // an unknown name included, is left as written.
    static std::string HtmlDecode(std::string_view text);
};

} // namespace Kelvane::Common
