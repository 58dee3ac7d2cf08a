// Lower-casing of UTF-8 text by code point (queries are sent in lower case).
// Bytes that are not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace Kelvane::SearchProviders {

class TextCase {
public:
    static std::string ToLower(std::string_view text);
    // ASCII-only comparison ignoring case.
    static bool EqualsIgnoringCase(std::string_view a, std::string_view b);
};

} // namespace Kelvane::SearchProviders
