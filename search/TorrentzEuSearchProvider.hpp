// The first torrentz-style site, searched through its RSS feed. Each feed
// item's description carries the size, the seed and leech counts and the info
// hash; the trackers come from the details page (links to "/tracker_...").
#pragma once

#include "search/TorrentzStyleProvider.hpp"

namespace Kelvane::SearchProviders {

class TorrentzEuSearchProvider final : public TorrentzStyleProvider {
public:
    static constexpr const char* DefaultBaseAddress = "https://torrentz.eu";

    explicit TorrentzEuSearchProvider(std::string baseAddress = DefaultBaseAddress);

    // The site's web results page ("/search...").
    std::string GetSearchUrl(const SearchRequest& request) const override;
    // The feed the search reads ("/rss/search...").
    std::string GetRssSearchUrl(const SearchRequest& request) const;
    Platform::Task<SearchResponsePtr> SearchAsync(SearchRequest request) override;

    // The rows of a feed. Throws (FormatException and the like) where the
    // whole search fails: malformed XML, an item without one of its four
    // elements, a date or a count that does not parse.
    static std::vector<TorrentSearchItem> ParseFeed(const std::string& feed, const SiteUrl& site);

    // Every element whose href contains "/tracker_": their texts in order;
    // absent when there is none.
    static std::optional<std::vector<std::string>> FindTrackers(const HtmlDocument& page);
};

} // namespace Kelvane::SearchProviders
