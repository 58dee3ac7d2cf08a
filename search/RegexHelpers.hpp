// Named groups of one match, the two ways the providers read them.
#pragma once

#include "search/Regex.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::SearchProviders {

class RegexHelpers {
public:
    // Matches once; each named group that captured a non-empty text, by name.
    // No match: an empty map. (Duplicate names never compile, see Regex.)
    static std::map<std::string, std::string> GroupsToDictionary(const Regex& regex, std::string_view text);

    // The named group's capture from the first match; absent when there is
    // no match or the group did not capture.
    static std::optional<std::string> GetGroupValue(const Regex& regex, std::string_view text,
                                                    std::string_view groupName);
};

} // namespace Kelvane::SearchProviders
