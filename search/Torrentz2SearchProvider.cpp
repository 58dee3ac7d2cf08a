/*
 * Reads search results out of an HTML page and trackers out of a details page. SearchAsync
 * downloads the address from GetSearchUrl and hands the page to ParsePage, whose rows carry the
 * hash and details URL that the base class's DownloadAsync later works from. FindTrackers is
 * passed to the base class at construction and called from there. Some gaps in a result drop only
 * that row, but too few spans end the whole search.
 */
#include "search/Torrentz2SearchProvider.hpp"

#include "platform/Exceptions.hpp"
#include "search/HtmlNodeFilters.hpp"
#include "search/ProviderTasks.hpp"
#include "search/Regex.hpp"
#include "search/RegexHelpers.hpp"
#include "search/SearchProviderHttp.hpp"
#include "search/SizeText.hpp"
#include "search/UnixTime.hpp"

namespace Kelvane::SearchProviders {

namespace {

const Regex& HashPattern() {
    static const Regex pattern(R"(/(?<hash>[0-9a-f]{40}))");
    return pattern;
}

// The first alternative needs two digits or more, so "5 MB" matches through the second. Exactly
// one space must stand before the unit, and a size in another unit such as KB does not match.
const Regex& SizePattern() {
    static const Regex pattern(R"((?<size>(\d+\.?\d+|\d+)) (?<units>(MB|GB)))");
    return pattern;
}

// Seeds and peers as the page prints them: "1,234" and "1.234" are 1234;
// anything else is 0.
std::int32_t CountOf(const HtmlNode& span) {
    return SizeText::Count(span.InnerText(), ",.").value_or(0);
}

// True for "0" and "0.0", and also for an empty text.
bool IsZero(std::string_view number) {
    return number.find_first_not_of("0.") == std::string_view::npos;
}

} // namespace

Torrentz2SearchProvider::Torrentz2SearchProvider(std::string baseAddress)
    : TorrentzStyleProvider(std::move(baseAddress), &Torrentz2SearchProvider::FindTrackers) {}

std::string Torrentz2SearchProvider::GetSearchUrl(const SearchRequest& request) const {
    return BuildUrl("/search", request);
}

Platform::Task<SearchResponsePtr> Torrentz2SearchProvider::SearchAsync(SearchRequest request) {
    // The page reader owns a copy of the site, so it does not depend on this provider still
    // existing when the page arrives.
    return Detail::Guarded<SearchResponse>(
        [this, &request] { return SearchProviderHttp::DownloadStringAsync(GetSearchUrl(request)); },
        [site = Site()](const std::string& page) {
            return SearchResponse::NewSuccess(ParsePage(page, site));
        },
        &Detail::SearchFailure);
}

std::vector<TorrentSearchItem> Torrentz2SearchProvider::ParsePage(const std::string& page,
                                                                  const SiteUrl& site) {
    const HtmlDocument document = HtmlDocument::Parse(page);
    std::vector<TorrentSearchItem> rows;
    for (const auto& result : document.Root().Descendants("dl")) {
        const HtmlNode anchor = result.FirstDescendant("a");
        if (!anchor)
            continue;
        const std::string href = anchor.Attribute("href");
        TorrentSearchItem row;
        // A link without such a hash still gives a row, with InfoHash empty; DownloadAsync checks
        // the hash again before using it.
        row.InfoHash = RegexHelpers::GetGroupValue(HashPattern(), href, "hash").value_or("");
        row.Title = anchor.InnerText();

        const auto spans = result.Descendants("span");
        // Spans are read by position: 1 date, 2 size, 3 seeds, 4 peers. Only the peers may be
        // missing, and they then stay 0.
        if (spans.size() >= 5)
            row.Peers = CountOf(spans[4]);
        if (spans.size() < 4)
            throw Platform::FormatException("A result has " + std::to_string(spans.size()) +
                                            " spans where four are needed");
        row.Seeds = CountOf(spans[3]);

        const std::string sizeText = spans[2].InnerText();
        const auto match = SizePattern().Match(sizeText);
        if (!match)
            continue;
        const std::string_view number = match->Group("size").value_or("");
        const std::int64_t unit = match->Group("units").value_or("") == "GB" ? SizeText::GiB : SizeText::MiB;
        // A size shown as zero is stored as one MiB, whichever unit the page gave.
        row.Size = IsZero(number) ? SizeText::MiB : SizeText::Bytes(number, unit).value_or(0);

        // The title attribute is read as Unix seconds. Without it the date stays at MinDateTime();
        // with text that is no number it becomes 1970-01-01.
        if (spans[1].HasAttribute("title"))
            row.PublishDate =
                UnixTime::ToDateTime(SizeText::Count(spans[1].Attribute("title"), "").value_or(0));

        // The details page is where the download goes: a result that leads
        // off the site is no result of this site.
        const auto details = site.ResolveOnSite(href);
        if (!details)
            continue;
        row.DetailsPageUrl = *details;
        row.PageUrl = *details;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::vector<std::string>> Torrentz2SearchProvider::FindTrackers(const HtmlDocument& page) {
    const HtmlNode list = HtmlNodeFilters::FirstWithAttribute(page.Root().Descendants(), "class", "trackers");
    if (!list)
        return std::nullopt;
    std::vector<std::string> trackers;
    for (const auto& entry : list.Descendants("dt"))
        trackers.push_back(entry.InnerText());
    // May be empty when the element holds no "dt"; unlike nullopt, that still lets the download
    // succeed.
    return trackers;
}

} // namespace Kelvane::SearchProviders
