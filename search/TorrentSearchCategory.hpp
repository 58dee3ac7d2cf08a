// A category a site can search in: the resource key of its display name and
// the value sent to the site.
#pragma once

#include <string>
#include <utility>

namespace Kelvane::SearchProviders {

struct TorrentSearchCategory {
    TorrentSearchCategory(std::string text, std::string tag) : Text(std::move(text)), Tag(std::move(tag)) {}

    std::string Text; // resource key, looked up by the search page
    std::string Tag;  // sent to the site; empty or the site's own code for all categories

    bool operator==(const TorrentSearchCategory&) const = default;
};

} // namespace Kelvane::SearchProviders
