// Sizes as sites print them ("1.4", "755.32", "65") times a unit, read whole:
// the decimal part counts, the product is exact and the fraction of a byte is
// dropped. 1.4 GiB is 1,503,238,553 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Kelvane::SearchProviders {

class SizeText {
public:
    static constexpr std::int64_t KiB = 1024;
    static constexpr std::int64_t MiB = 1024 * KiB;
    static constexpr std::int64_t GiB = 1024 * MiB;

    // Digits with an optional "." and more digits; empty text is 0. Anything
    // else is absent. A product beyond 64 bits is clamped to the largest.
    static std::optional<std::int64_t> Bytes(std::string_view number, std::int64_t unit);

    // A decimal count with every character of `ignored` removed first ("1,234"
    // with "," is 1234); absent when what is left is not a 32-bit count.
    static std::optional<std::int32_t> Count(std::string_view text, std::string_view ignored);
};

} // namespace Kelvane::SearchProviders
