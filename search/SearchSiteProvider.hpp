// Everything the search page needs of one torrent search site: its name, its
// categories and sortable columns, the URL of its own results page, a search
// that yields result rows, and a download that turns a row into a magnet link.
//
// SearchAsync and DownloadAsync never throw and never hang: each completes
// with a result value (a failure holds an Error), bounded in time by the HTTP
// time-outs. Their tasks complete on the worker pool; the caller posts the
// result to its own thread. A provider keeps no state between calls and may be
// shared by any number of concurrent calls. SignupUrl and LoginAsync are the
// only operations that throw: no site here has accounts.
#pragma once

#include "platform/Task.hpp"
#include "search/DownloadResponse.hpp"
#include "search/LoginRequest.hpp"
#include "search/LoginResponse.hpp"
#include "search/SearchRequest.hpp"
#include "search/SearchResponse.hpp"
#include "search/SortSupport.hpp"
#include "search/TorrentSearchCategory.hpp"
#include "search/TorrentSearchItem.hpp"

#include <string>
#include <vector>

namespace Kelvane::SearchProviders {

class SearchSiteProvider {
public:
    virtual ~SearchSiteProvider() = default;

    virtual Platform::Task<DownloadResponsePtr> DownloadAsync(TorrentSearchItem item) = 0;
    // The all-categories row first.
    virtual std::vector<TorrentSearchCategory> GetCategories() const = 0;
    // The URL of the site's web results page for the request.
    virtual std::string GetSearchUrl(const SearchRequest& request) const = 0;
    virtual std::string SignupUrl() const = 0;
    virtual SortSupport GetSortSupport() const = 0;
    virtual Platform::Task<LoginResponsePtr> LoginAsync(LoginRequest request) = 0;
    // The site's domain.
    virtual std::string Name() const = 0;
    virtual bool RequiresLogin() const = 0;
    virtual Platform::Task<SearchResponsePtr> SearchAsync(SearchRequest request) = 0;
};

} // namespace Kelvane::SearchProviders
