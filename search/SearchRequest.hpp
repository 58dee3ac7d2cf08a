// What the search page asks a provider for: one page of results for a query,
// in a category, in one of the site's sort orders.
#pragma once

#include <cstdint>
#include <string>

namespace Kelvane::SearchProviders {

struct SearchRequest {
    // The site's sort code from a SortColumnSupport; "_" is the site's default order.
    std::string SortBy = "_";
    // As the user typed it: data for the URL, never a piece of it.
    std::string Query;
    std::int32_t Page = 0;
    // The Tag of a TorrentSearchCategory; empty for all categories.
    std::string Category;
};

} // namespace Kelvane::SearchProviders
