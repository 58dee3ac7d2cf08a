// Bencoded values as peers, trackers and files send them: decode (lax and
// strict), and for whatever decodes, encode and decode again. The encoding is
// canonical, so the second decode must give an equal value and the same bytes.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedValue.hpp"

using namespace Kelvane::BEncoding;

HALVORN_FUZZ_TARGET(BEncoding) {
    for (bool strict : {false, true}) {
        std::shared_ptr<BEncodedValue> value;
        try {
            value = BEncodedValue::Decode(data, strict);
        } catch (const BEncodingException&) {
            continue;
        }
        const auto encoded = value->Encode();
        FUZZ_CHECK(encoded.size() == value->LengthInBytes());
        const auto again = BEncodedValue::Decode(encoded, true);
        FUZZ_CHECK(again->Equals(*value));
        FUZZ_CHECK(value->Equals(*again));
        FUZZ_CHECK(again->GetHashCode() == value->GetHashCode());
        FUZZ_CHECK(again->Encode() == encoded);
        (void)value->ToString();
    }

    // The raw bytes of a key's value are a range of the input that decodes on
    // its own to the value stored under the key.
    try {
        std::span<const std::uint8_t> raw;
        auto dictionary = BEncodedDictionary::DecodeWithRawValue(data, "info", raw);
        if (!raw.empty()) {
            FUZZ_CHECK(raw.data() >= data.data() && raw.data() + raw.size() <= data.data() + data.size());
            FUZZ_CHECK(BEncodedValue::Decode(raw)->Equals(*dictionary->Get("info")));
        } else {
            FUZZ_CHECK(!dictionary->ContainsKey("info"));
        }
    } catch (const BEncodingException&) {
    }
}
