/*
 * Searches through an RSS feed and finds trackers by the links on a details page. SearchAsync
 * downloads the address from GetRssSearchUrl, and ParseFeed turns each item into a row by picking
 * labelled values out of its description text. Helpers throw FormatException for missing elements
 * and bad counts, which ends the whole search, while an item without a usable size, hash or link
 * is skipped alone. FindTrackers is handed to the base class, which calls it during a download.
 */
#include "search/TorrentzEuSearchProvider.hpp"

#include "platform/Exceptions.hpp"
#include "search/DateTimeText.hpp"
#include "search/InfoHashText.hpp"
#include "search/ProviderTasks.hpp"
#include "search/Regex.hpp"
#include "search/SearchProviderHttp.hpp"
#include "search/SizeText.hpp"

#include <pugixml.hpp>

namespace Kelvane::SearchProviders {

namespace {

// A decimal part is read too: "1.4 GB" is 1.4 GiB, not the 4 GiB that the
// digits after the point alone would give.
const Regex& SizePattern() {
    // The unit must follow after exactly one space. ParseFeed skips an item whose description has
    // no such size.
    static const Regex pattern(R"((?<size>\d+(?:\.\d+)?) (?<units>(MB|GB)))");
    return pattern;
}

// All the text below the element (text and CDATA), in document order.
std::string InnerText(const pugi::xml_node& element) {
    std::string text;
    // Walks the tree without recursion, going down to the first child, then across to the next
    // sibling, then up. For "a<b>c</b>d" inside the element it collects "a", "c" and "d" and
    // returns "acd".
    for (pugi::xml_node node = element.first_child(); node;) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            text += node.value();
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs until some ancestor has a next sibling, but never past the element itself.
        // Without that stop the walk would run on into the elements that follow, and a title would
        // also take in the text of the link.
        while (node && node != element && !node.next_sibling())
            node = node.parent();
        if (!node || node == element)
            break;
        node = node.next_sibling();
    }
    return text;
}

// Takes the first child of that name. An element that is present but empty gives an empty text;
// only a missing one throws.
std::string ChildText(const pugi::xml_node& item, const char* name) {
    const pugi::xml_node child = item.child(name);
    if (!child)
        throw Platform::FormatException(std::string("A feed item has no <") + name + ">");
    return InnerText(child);
}

// The count after the label, up to the next space, with "," removed.
std::int32_t CountAfter(const std::string& description, std::string_view label) {
    // For "Seed: 1,234 Leech: 5 " and the label "Seed: ", the text from after the label to the
    // next space is "1,234", which gives 1234.
    const auto start = description.find(label);
    if (start == std::string::npos)
        throw Platform::FormatException("A feed item's description has no \"" + std::string(label) + "\"");
    const auto from = start + label.size();
    // The closing space is required, so a count that ends the description throws.
    const auto end = description.find(' ', from);
    if (end == std::string::npos)
        throw Platform::FormatException("A feed item's count after \"" + std::string(label) +
                                        "\" does not end");
    const auto count = SizeText::Count(std::string_view(description).substr(from, end - from), ",");
    if (!count)
        throw Platform::FormatException("A feed item's count after \"" + std::string(label) +
                                        "\" is not a number");
    return *count;
}

} // namespace

TorrentzEuSearchProvider::TorrentzEuSearchProvider(std::string baseAddress)
    : TorrentzStyleProvider(std::move(baseAddress), &TorrentzEuSearchProvider::FindTrackers) {}

std::string TorrentzEuSearchProvider::GetSearchUrl(const SearchRequest& request) const {
    return BuildUrl("/search", request);
}

std::string TorrentzEuSearchProvider::GetRssSearchUrl(const SearchRequest& request) const {
    return BuildUrl("/rss/search", request);
}

Platform::Task<SearchResponsePtr> TorrentzEuSearchProvider::SearchAsync(SearchRequest request) {
    return Detail::Guarded<SearchResponse>(
        [this, &request] { return SearchProviderHttp::DownloadStringAsync(GetRssSearchUrl(request)); },
        [site = Site()](const std::string& feed) {
            return SearchResponse::NewSuccess(ParseFeed(feed, site));
        },
        &Detail::SearchFailure);
}

std::vector<TorrentSearchItem> TorrentzEuSearchProvider::ParseFeed(const std::string& feed,
                                                                   const SiteUrl& site) {
    pugi::xml_document document;
    // An empty body is an error too, since pugixml wants a document element; it does not count as
    // a feed without results.
    const pugi::xml_parse_result parsed = document.load_buffer(feed.data(), feed.size());
    if (!parsed)
        throw Platform::FormatException(std::string("The feed is not well-formed XML: ") +
                                        parsed.description());

    std::vector<TorrentSearchItem> rows;
    for (const pugi::xpath_node& selected : document.select_nodes("//item")) {
        const pugi::xml_node item = selected.node();
        // All four elements and the date are read before any check that skips the item, so a fault
        // in them ends the search even for an item that would have been dropped.
        const std::string title = ChildText(item, "title");
        const std::string link = ChildText(item, "link");
        const std::string pubDate = ChildText(item, "pubDate");
        const std::string description = ChildText(item, "description");
        const auto date = DateTimeText::Parse(pubDate);
        if (!date)
            throw Platform::FormatException("A feed item's date does not parse: \"" + pubDate + "\"");

        const auto match = SizePattern().Match(description);
        // Leaving here comes before the counts are read, so an item without a size cannot fail the
        // search through a missing "Seed: " or "Leech: ".
        if (!match)
            continue;
        const std::int64_t unit = match->Group("units").value_or("") == "GB" ? SizeText::GiB : SizeText::MiB;
        const auto size = SizeText::Bytes(match->Group("size").value_or(""), unit);

        TorrentSearchItem row;
        row.Size = size.value_or(0);
        row.Seeds = CountAfter(description, "Seed: ");
        row.Peers = CountAfter(description, "Leech: ");

        // A hash that is not one, or a link off the site, makes the row
        // useless for a download: it is skipped, never spliced into a link.
        const auto hashAt = description.find("Hash: ");
        if (hashAt == std::string::npos)
            continue;
        // The 6 is the length of "Hash: ". Everything after it, to the end of the description,
        // goes to the check, so the hash has to be the last value.
        const auto hash = InfoHashText::Checked(std::string_view(description).substr(hashAt + 6));
        if (!hash)
            continue;
        // Feed text may have spaces or line breaks around the link, and they are cut off before it
        // is resolved. The view points into link, which outlives it within this pass of the loop.
        // The casts to unsigned char matter because std::isspace is undefined for negative values.
        std::string_view trimmedLink = link;
        while (!trimmedLink.empty() && std::isspace(static_cast<unsigned char>(trimmedLink.front())))
            trimmedLink.remove_prefix(1);
        while (!trimmedLink.empty() && std::isspace(static_cast<unsigned char>(trimmedLink.back())))
            trimmedLink.remove_suffix(1);
        const auto details = site.ResolveOnSite(trimmedLink);
        if (!details)
            continue;

        row.InfoHash = *hash;
        row.PublishDate = *date;
        row.Title = title;
        row.DetailsPageUrl = *details;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::vector<std::string>> TorrentzEuSearchProvider::FindTrackers(const HtmlDocument& page) {
    std::vector<std::string> trackers;
    for (const auto& node : page.Root().Descendants())
        if (node.Attribute("href").find("/tracker_") != std::string::npos)
            trackers.push_back(node.InnerText());
    // No tracker link is reported as absent, not as an empty list, so that ReadDetailsPage answers
    // with a failure and builds no link.
    if (trackers.empty())
        return std::nullopt;
    return trackers;
}

} // namespace Kelvane::SearchProviders
