// Picking nodes by an attribute's exact value (ordinal comparison; a missing
// attribute reads as the empty text).
#pragma once

#include "search/HtmlDocument.hpp"

#include <string_view>
#include <vector>

namespace Kelvane::SearchProviders {

class HtmlNodeFilters {
public:
    static HtmlNode FirstWithAttribute(const std::vector<HtmlNode>& nodes, std::string_view attribute,
                                       std::string_view value) {
        for (const auto& node : nodes)
            if (node.Attribute(attribute) == value)
                return node;
        return {};
    }

    static std::vector<HtmlNode> WhereAttributeEquals(const std::vector<HtmlNode>& nodes,
                                                      std::string_view attribute, std::string_view value) {
        std::vector<HtmlNode> found;
        for (const auto& node : nodes)
            if (node.Attribute(attribute) == value)
                found.push_back(node);
        return found;
    }
};

} // namespace Kelvane::SearchProviders
