// The second torrentz-style site, searched through its HTML results page: one
// "dl" element per result, its first anchor leading to the details page (the
// info hash is the link's last 40 hex digits) and its spans holding the date,
// the size, the seeds and the peers. The details page lists the trackers as
// "dt" elements inside the element of class "trackers".
#pragma once

#include "search/TorrentzStyleProvider.hpp"

namespace Kelvane::SearchProviders {

class Torrentz2SearchProvider final : public TorrentzStyleProvider {
public:
    static constexpr const char* DefaultBaseAddress = "https://torrentz2.eu";

    explicit Torrentz2SearchProvider(std::string baseAddress = DefaultBaseAddress);

    // The site's results page, also what the search reads ("/search...").
    std::string GetSearchUrl(const SearchRequest& request) const override;
    Platform::Task<SearchResponsePtr> SearchAsync(SearchRequest request) override;

    // The rows of a results page. Throws where the whole search fails: a
    // result with an anchor and fewer than four spans.
    static std::vector<TorrentSearchItem> ParsePage(const std::string& page, const SiteUrl& site);

    static std::optional<std::vector<std::string>> FindTrackers(const HtmlDocument& page);
};

} // namespace Kelvane::SearchProviders
