// The torrent index whose results page is one HTML table: each row carries
// the title, the details link, the magnet link, the seeds and peers and a
// description line with the upload date and the size. No second page is
// needed: DownloadAsync hands back the row's magnet link without network.
#pragma once

#include "search/DateTime.hpp"
#include "search/SearchSiteProvider.hpp"
#include "search/SiteUrl.hpp"

#include <string>
#include <vector>

namespace Kelvane::SearchProviders {

class PiratebaySearchProvider final : public SearchSiteProvider {
public:
    static constexpr const char* DefaultBaseAddress = "https://thepiratebay.org";

    // The clock gives "now" for dates such as "7 mins ago" and "Y-day 07:11".
    explicit PiratebaySearchProvider(std::string baseAddress = DefaultBaseAddress, Clock now = LocalNow);

    Platform::Task<DownloadResponsePtr> DownloadAsync(TorrentSearchItem item) override;
    std::vector<TorrentSearchCategory> GetCategories() const override;
    // Base address, "/search/", the lower-cased encoded query, "/" page,
    // "/" sort code, "/" category ("0" for all).
    std::string GetSearchUrl(const SearchRequest& request) const override;
    std::string SignupUrl() const override;
    SortSupport GetSortSupport() const override;
    Platform::Task<LoginResponsePtr> LoginAsync(LoginRequest request) override;
    std::string Name() const override { return site_.Host(); }
    bool RequiresLogin() const override { return false; }
    Platform::Task<SearchResponsePtr> SearchAsync(SearchRequest request) override;

    // The rows of a results page. Throws where the whole search fails: no
    // results table; a row without its title cell, a right-aligned cell, the
    // description or one of the three anchors; an impossible date.
    static std::vector<TorrentSearchItem> ParsePage(const std::string& page, const SiteUrl& site,
                                                    const Clock& now);

private:
    SiteUrl site_;
    Clock now_;
};

} // namespace Kelvane::SearchProviders
