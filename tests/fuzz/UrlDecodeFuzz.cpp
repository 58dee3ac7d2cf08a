// The text decoders of link fields: URL decoding (with %uXXXX escapes),
// HTML character references, and info hashes in hex and base32. What the URL
// encoder writes decodes back to the same bytes.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/common/InfoHash.hpp"
#include "engine/common/UriHelper.hpp"
#include "platform/Exceptions.hpp"

using namespace Kelvane::Common;

HALVORN_FUZZ_TARGET(UrlDecode) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const auto decoded = UriHelper::UrlDecode(text);
    (void)UriHelper::UrlDecodeText(text);
    (void)UriHelper::HtmlDecode(text);
    FUZZ_CHECK(UriHelper::UrlDecode(UriHelper::UrlEncode(data)) ==
               std::vector<std::uint8_t>(data.begin(), data.end()));
    FUZZ_CHECK(UriHelper::UrlDecode(UriHelper::UrlEncode(std::span<const std::uint8_t>(decoded))) == decoded);
    for (auto parse : {&InfoHash::FromHex, &InfoHash::FromBase32}) {
        try {
            const InfoHash hash = parse(text);
            FUZZ_CHECK(InfoHash::FromHex(hash.ToHex()) == hash);
        } catch (const Kelvane::Platform::Exception&) {
        }
    }
}
