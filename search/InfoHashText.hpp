// The check an info hash from a page must pass before it goes into a link:
// trimmed, then 40 hexadecimal digits or 32 base32 characters. Nothing else is
// ever spliced into a magnet link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::SearchProviders {

class InfoHashText {
public:
    // The trimmed hash when it is valid (hex kept in its case), else absent.
    static std::optional<std::string> Checked(std::string_view text);
};

} // namespace Kelvane::SearchProviders
