/*
 * Runs a Regex once per call and copies the named captures into strings of their own, so the
 * results stay valid after the searched text is gone.
 */
#include "search/RegexHelpers.hpp"

namespace Kelvane::SearchProviders {

std::map<std::string, std::string> RegexHelpers::GroupsToDictionary(const Regex& regex,
                                                                    std::string_view text) {
    std::map<std::string, std::string> groups;
    const auto match = regex.Match(text);
    if (!match)
        return groups;
    for (const auto& [name, number] : regex.GroupNames()) {
        (void)number;
        const auto value = match->Group(name);
        // A group that took no part and one that captured an empty text are both left out;
        // GetGroupValue tells them apart, returning an empty string for the second.
        if (value && !value->empty())
            groups.emplace(name, std::string(*value));
    }
    return groups;
}

std::optional<std::string> RegexHelpers::GetGroupValue(const Regex& regex, std::string_view text,
                                                       std::string_view groupName) {
    const auto match = regex.Match(text);
    if (!match)
        return std::nullopt;
    const auto value = match->Group(groupName);
    if (!value)
        return std::nullopt;
    return std::string(*value);
}

} // namespace Kelvane::SearchProviders
