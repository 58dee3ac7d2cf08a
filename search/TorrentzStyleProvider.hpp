// What the two torrentz-style sites share: one URL scheme, one category list,
// one set of sort codes, and the download that reads a torrent's trackers from
// its details page and builds the magnet link. The two providers differ in
// how a search page is read and where a details page lists its trackers.
#pragma once

#include "search/HtmlDocument.hpp"
#include "search/SearchSiteProvider.hpp"
#include "search/SiteUrl.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::SearchProviders {

class TorrentzStyleProvider : public SearchSiteProvider {
public:
    Platform::Task<DownloadResponsePtr> DownloadAsync(TorrentSearchItem item) override;
    std::vector<TorrentSearchCategory> GetCategories() const override;
    std::string SignupUrl() const override;
    SortSupport GetSortSupport() const override;
    Platform::Task<LoginResponsePtr> LoginAsync(LoginRequest request) override;
    std::string Name() const override { return site_.Host(); }
    bool RequiresLogin() const override { return false; }

    // The link built for a row: "magnet:?xt=urn:btih:" and the hash, then
    // "&dn=" name "&tr=" tracker for each tracker, then "&xc=HalvornSearch";
    // name and trackers percent-encoded. The hash must already be checked.
    static std::string BuildMagnetLink(const std::string& infoHash, const std::string& title,
                                       const std::vector<std::string>& trackers);

    // The trackers a details page lists; absent when it lists none the site's way.
    using TrackerFinder = std::optional<std::vector<std::string>> (*)(const HtmlDocument& page);

    // The download's reading of a details page: the link, or the site's error.
    static DownloadResponsePtr ReadDetailsPage(const std::string& page, TorrentSearchItem item,
                                               const std::string& host, TrackerFinder findTrackers);

protected:
    TorrentzStyleProvider(std::string baseAddress, TrackerFinder findTrackers);

    // Base address, path, sort code ("_" adds none), "?f=" and the lower-cased
    // encoded query, "+" and the category when there is one, "&p=" and the page.
    std::string BuildUrl(std::string_view path, const SearchRequest& request) const;
    const SiteUrl& Site() const { return site_; }

private:
    SiteUrl site_;
    TrackerFinder findTrackers_;
};

} // namespace Kelvane::SearchProviders
