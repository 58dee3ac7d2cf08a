/*
 * Holds the URL building and the download that both providers inherit. A search address comes from
 * BuildUrl, with the derived class supplying only the path. DownloadAsync checks the row, fetches
 * its details page and passes it to ReadDetailsPage, which looks for an error page, calls the
 * derived class's tracker finder and ends in BuildMagnetLink. The site and the finder are set once
 * at construction and only read by the methods here.
 */
#include "search/TorrentzStyleProvider.hpp"

#include "platform/Exceptions.hpp"
#include "search/InfoHashText.hpp"
#include "search/ProviderTasks.hpp"
#include "search/SearchProviderHttp.hpp"
#include "search/TextCase.hpp"

namespace Kelvane::SearchProviders {

// The finder is called without a null check, so a derived class must pass a real function.
TorrentzStyleProvider::TorrentzStyleProvider(std::string baseAddress, TrackerFinder findTrackers)
    : site_(std::move(baseAddress)), findTrackers_(findTrackers) {}

std::vector<TorrentSearchCategory> TorrentzStyleProvider::GetCategories() const {
    // The empty tag stands for all categories: BuildUrl then adds neither "+" nor a category.
    return {
        {"AllProviders_AllCategories", ""}, {"Torrentz_Movies", "Movies"}, {"Torrentz_Shows", "Shows"},
        {"Torrentz_Music", "Music"},        {"Torrentz_Games", "Games"},
    };
}

SortSupport TorrentzStyleProvider::GetSortSupport() const {
    SortSupport support;
    // "_" is a marker that BuildUrl leaves out of the address; the other codes are appended
    // directly to the path, as in "/searchS".
    support.Seeds.SortValue = "_";
    support.Size.SortValue = "S";
    support.PublishDate.SortValue = "A";
    return support;
}

std::string TorrentzStyleProvider::SignupUrl() const {
    throw Platform::NotImplementedException();
}

Platform::Task<LoginResponsePtr> TorrentzStyleProvider::LoginAsync(LoginRequest) {
    throw Platform::NotImplementedException();
}

std::string TorrentzStyleProvider::BuildUrl(std::string_view path, const SearchRequest& request) const {
    // The sort code and the category are the site's codes from our own lists;
    // they are encoded all the same, so no caller can add URL syntax.
    std::string url = site_.Base();
    // With the path "/search", sort code "S", query "Ubuntu", category "Movies" and page 2, the
    // base address is followed by "/searchS?f=ubuntu+Movies&p=2".
    url += path;
    if (request.SortBy != "_")
        url += SiteUrl::EscapeDataString(request.SortBy);
    url += "?f=";
    // Lower-casing has to come before encoding; afterwards, letters outside ASCII would already be
    // percent codes and keep their case.
    url += SiteUrl::EscapeDataString(TextCase::ToLower(request.Query));
    if (!request.Category.empty()) {
        url += "+";
        url += SiteUrl::EscapeDataString(request.Category);
    }
    url += "&p=";
    url += std::to_string(request.Page);
    return url;
}

std::string TorrentzStyleProvider::BuildMagnetLink(const std::string& infoHash, const std::string& title,
                                                   const std::vector<std::string>& trackers) {
    // The hash goes in unencoded, which is why it has to be checked first.
    std::string link = "magnet:?xt=urn:btih:" + infoHash;
    const std::string name = SiteUrl::EscapeDataString(title);
    // The name is repeated before every tracker. Two trackers give two "&dn=" parts, and an empty
    // list gives a link with neither name nor tracker.
    for (const auto& tracker : trackers) {
        link += "&dn=";
        link += name;
        link += "&tr=";
        link += SiteUrl::EscapeDataString(tracker);
    }
    link += "&xc=HalvornSearch";
    return link;
}

DownloadResponsePtr TorrentzStyleProvider::ReadDetailsPage(const std::string& page, TorrentSearchItem item,
                                                           const std::string& host,
                                                           TrackerFinder findTrackers) {
    if (page.empty())
        return DownloadResponse::NewFailure(Error::NewServiceError("Empty page is returned from " + host));
    const HtmlDocument document = HtmlDocument::Parse(page);
    const HtmlNode root = document.Root();
    HtmlNode title;
    for (const auto& node : root.Descendants())
        if (TextCase::EqualsIgnoringCase(node.Name(), "title")) {
            title = node;
            break;
        }
    // An error page is known by its title alone, which must be exactly "error" in any case. Its
    // body text becomes the message, with a fixed message when there is no body.
    if (title && TextCase::EqualsIgnoringCase(title.InnerText(), "error")) {
        for (const auto& node : root.Descendants())
            if (TextCase::EqualsIgnoringCase(node.Name(), "body"))
                return DownloadResponse::NewFailure(Error::NewServiceError(node.InnerText()));
        return DownloadResponse::NewFailure(Error::NewServiceError("Service returned error"));
    }
    auto trackers = findTrackers(document);
    // Only an absent list fails; an empty one passes on to the link.
    if (!trackers)
        return DownloadResponse::NewFailure(Error::NewServiceError("No active trackers found"));
    item.Trackers = std::move(*trackers);
    return DownloadResponse::NewMagnetLink(BuildMagnetLink(item.InfoHash, item.Title, item.Trackers));
}

Platform::Task<DownloadResponsePtr> TorrentzStyleProvider::DownloadAsync(TorrentSearchItem item) {
    // A row may come from anywhere: its hash and its details page are checked
    // again before either is used.
    const auto hash = InfoHashText::Checked(item.InfoHash);
    // Both refusals return a finished task, so no request is sent for a bad row.
    if (!hash)
        return Platform::Task<DownloadResponsePtr>::FromResult(
            DownloadResponse::NewFailure(Error::NewServiceError("The result has no valid info hash")));
    if (!site_.IsOnSite(item.DetailsPageUrl))
        return Platform::Task<DownloadResponsePtr>::FromResult(DownloadResponse::NewFailure(
            Error::NewServiceError("The result's details page is not on " + site_.Host())));
    item.InfoHash = *hash;
    // Copied out because item is moved into the page reader in the same call below, where the
    // order in which the arguments are evaluated is not fixed.
    const std::string url = item.DetailsPageUrl;
    return Detail::Guarded<DownloadResponse>(
        [url] { return SearchProviderHttp::DownloadStringAsync(url); },
        [item = std::move(item), host = site_.Host(), find = findTrackers_](const std::string& page) {
            return ReadDetailsPage(page, item, host, find);
        },
        &Detail::DownloadFailure);
}

} // namespace Kelvane::SearchProviders
