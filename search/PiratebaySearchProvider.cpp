/*
 * Builds search addresses for one site and turns its results page into TorrentSearchItem values.
 * SearchAsync loads the address from GetSearchUrl and hands the page to ParsePage, which walks the
 * table's rows and reads date and size from each description line through one shared pattern.
 * Missing structure and impossible dates throw and so fail the whole search, while an unreadable
 * count, size or description, an off-site details link or a bad magnet costs only that field. Site
 * and clock are set in the constructor and not changed by the methods here.
 */
#include "search/PiratebaySearchProvider.hpp"

#include "platform/Exceptions.hpp"
#include "search/DateTimeText.hpp"
#include "search/HtmlDocument.hpp"
#include "search/HtmlNodeFilters.hpp"
#include "search/InfoHashText.hpp"
#include "search/ProviderTasks.hpp"
#include "search/Regex.hpp"
#include "search/SearchProviderHttp.hpp"
#include "search/SizeText.hpp"
#include "search/TextCase.hpp"

namespace Kelvane::SearchProviders {

namespace {

const Regex& DescriptionPattern() {
    // Built on first use and then shared by every row. For "Uploaded 03-14 2008, Size 1.37 GiB,"
    // the groups are month 03, day 14, yearOrTime 2008, size 1.37 and units G. PublishDateOf and
    // SizeOf look groups up by name, so renaming one here means changing them too.
    static const Regex pattern(
        R"(Uploaded\s((?<month>\d\d)\-(?<day>\d\d)\s(?<yearOrTime>\d\d\:?\d\d)|(?<now>\d{1,2} mins ago)|(?<today>Today \d\d:\d\d)|(?<yesterday>Y-day \d\d:\d\d))\,\sSize\s(?<size>(\d+\.?\d+|\d+))\s(?<units>(G|M|K|B))(iB)?\,)");
    return pattern;
}

// The result is a view into the argument, so the text behind it must outlive its use.
std::string_view Trim(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// The parser has decoded the page's entities once already (an "&nbsp;" is a
// U+00A0 by now); decoding again would turn text such as "&amp;lt;" into markup.
std::string PlainSpaces(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+00A0 is the byte pair C2 A0 in UTF-8. The bound is tested before the second byte is
        // read, and a C2 that starts another character is copied unchanged.
        if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            plain.push_back(' ');
            ++i;
        } else {
            plain.push_back(text[i]);
        }
    }
    return plain;
}

// Does no checking of its own: it relies on the pattern handing it two or four digits, which
// cannot overflow an int. "2008" builds up as 2, 20, 200, 2008.
int Number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// A magnet href is kept only when it is one, and its info hash checks.
std::string CheckedMagnet(const std::string& href) {
    if (!href.starts_with("magnet:?"))
        return {};
    const std::string_view query = std::string_view(href).substr(8);
    // Walks the parameters split at "&". With "dn=x&xt=urn:btih:..." the first pass covers 0 to 4
    // and the next starts at 5. The last parameter ends at the query's size, which sets the start
    // one past it and stops the loop.
    for (std::size_t at = 0; at <= query.size();) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string_view parameter = query.substr(at, end - at);
        // The first btih parameter decides: a valid hash returns the whole href unchanged, an
        // invalid one returns empty text without looking at later parameters. The comparison
        // guarantees 12 characters, so the substr below stays in range.
        if (TextCase::EqualsIgnoringCase(parameter.substr(0, std::min<std::size_t>(12, parameter.size())),
                                         "xt=urn:btih:"))
            return InfoHashText::Checked(parameter.substr(12)) ? href : std::string();
        at = end + 1;
    }
    return {};
}

DateTime PublishDateOf(const RegexMatch& match, const Clock& now) {
    if (const auto yearOrTime = match.Group("yearOrTime")) {
        const int month = Number(match.Group("month").value_or("0"));
        const int day = Number(match.Group("day").value_or("0"));
        int year = 0;
        // The third group holds either a year or a time. "03-14 2008" names its year, while "03-14
        // 07:11" does not and takes the year from the clock; the time itself is not used, as the
        // result is midnight.
        if (yearOrTime->find(':') != std::string_view::npos) {
            const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now()));
            year = static_cast<int>(today.year());
        } else {
            year = Number(*yearOrTime);
        }
        const auto date = DateTimeText::Midnight(year, month, day);
        // This exception leaves ParsePage as well, so one impossible date discards the page's
        // other rows too.
        if (!date)
            throw Platform::FormatException("A result's upload date is impossible: " +
                                            std::string(match.Whole()));
        return *date;
    }
    // Both forms give the clock's current moment; the minutes or time printed on the page are not
    // subtracted or read.
    if (match.Group("now") || match.Group("today"))
        return now();
    if (match.Group("yesterday"))
        return now() - std::chrono::hours(24);
    return MinDateTime();
}

std::int64_t SizeOf(const RegexMatch& match) {
    const std::string_view units = match.Group("units").value_or("");
    // Stays 1 for the unit "B", so the size is then taken as plain bytes.
    std::int64_t unit = 1;
    if (units == "G")
        unit = SizeText::GiB;
    else if (units == "M")
        unit = SizeText::MiB;
    else if (units == "K")
        unit = SizeText::KiB;
    // A number that cannot be converted becomes size 0 and the row is kept.
    return SizeText::Bytes(match.Group("size").value_or(""), unit).value_or(0);
}

} // namespace

PiratebaySearchProvider::PiratebaySearchProvider(std::string baseAddress, Clock now)
    : site_(std::move(baseAddress)), now_(now ? std::move(now) : Clock(LocalNow)) {}

std::vector<TorrentSearchCategory> PiratebaySearchProvider::GetCategories() const {
    // The second value of each pair is the code that goes into the address as the category. "0" is
    // also what GetSearchUrl uses when a request names no category.
    return {
        {"AllProviders_AllCategories", "0"},
        {"Piratebay_Audio", "100"},
        {"Piratebay_Audio_Music", "101"},
        {"Piratebay_Audio_Audiobooks", "102"},
        {"Piratebay_Audio_Soundclips", "103"},
        {"Piratebay_Audio_FLAC", "104"},
        {"Piratebay_Audio_Other", "199"},
        {"Piratebay_Video", "200"},
        {"Piratebay_Video_Movies", "201"},
        {"Piratebay_Video_MoviesDVDR", "202"},
        {"Piratebay_Video_MusicVideos", "203"},
        {"Piratebay_Video_MovieClips", "204"},
        {"Piratebay_Video_TVshows", "205"},
        {"Piratebay_Video_Handheld", "206"},
        {"Piratebay_Video_HDMovies", "207"},
        {"Piratebay_Video_HDShows", "208"},
        {"Piratebay_Video_3D", "209"},
        {"Piratebay_Video_Other", "299"},
        {"Piratebay_Applications", "300"},
        {"Piratebay_Applications_Windows", "301"},
        {"Piratebay_Applications_Mac", "302"},
        {"Piratebay_Applications_UNIX", "303"},
        {"Piratebay_Applications_Handheld", "304"},
        {"Piratebay_Applications_IOS", "305"},
        {"Piratebay_Applications_Android", "306"},
        {"Piratebay_Applications_Other", "399"},
        {"Piratebay_Games", "400"},
        {"Piratebay_Games_PC", "401"},
        {"Piratebay_Games_Mac", "402"},
        {"Piratebay_Games_PSx", "403"},
        {"Piratebay_Games_XBOX360", "404"},
        {"Piratebay_Games_Wii", "405"},
        {"Piratebay_Games_Handheld", "406"},
        {"Piratebay_Games_IOS", "407"},
        {"Piratebay_Games_Android", "408"},
        {"Piratebay_Games_Other", "499"},
        {"Piratebay_Other", "600"},
        {"Piratebay_Other_Ebooks", "601"},
        {"Piratebay_Other_Comics", "602"},
        {"Piratebay_Other_Pictures", "603"},
        {"Piratebay_Other_Covers", "604"},
        {"Piratebay_Other_Physibles", "605"},
        {"Piratebay_Other_Other", "699"},
    };
}

SortSupport PiratebaySearchProvider::GetSortSupport() const {
    // Each column has two codes of its own, one per direction; the chosen one comes back as the
    // request's SortBy and becomes a path segment.
    SortSupport support;
    support.Title = {"1", "2", "Title"};
    support.PublishDate = {"3", "4", "PublishDate"};
    support.Size = {"5", "6", "Size"};
    support.Seeds = {"7", "8", "Seeds"};
    support.Peers = {"9", "10", "Peers"};
    return support;
}

std::string PiratebaySearchProvider::GetSearchUrl(const SearchRequest& request) const {
    // Sort code and category are the site's codes from our own lists; they are
    // encoded anyway so that no caller can add path segments or a query.
    std::string url = site_.Base();
    // The order of the segments is fixed by the site. Query "Ubuntu", page 0, sort code "7" and no
    // category give "/search/ubuntu/0/7/0" after the base address.
    url += "/search/";
    url += SiteUrl::EscapeDataString(TextCase::ToLower(request.Query));
    url += "/";
    url += std::to_string(request.Page);
    url += "/";
    url += SiteUrl::EscapeDataString(request.SortBy);
    url += "/";
    url += request.Category.empty() ? std::string("0") : SiteUrl::EscapeDataString(request.Category);
    return url;
}

std::string PiratebaySearchProvider::SignupUrl() const {
    throw Platform::NotImplementedException();
}

Platform::Task<LoginResponsePtr> PiratebaySearchProvider::LoginAsync(LoginRequest) {
    throw Platform::NotImplementedException();
}

Platform::Task<DownloadResponsePtr> PiratebaySearchProvider::DownloadAsync(TorrentSearchItem item) {
    try {
        return Platform::Task<DownloadResponsePtr>::FromResult(
            DownloadResponse::NewMagnetLink(item.MagnetLink));
    } catch (...) {
        // An exception while building the response becomes a failure response inside the task, so
        // callers handle one kind of result.
        return Platform::Task<DownloadResponsePtr>::FromResult(
            Detail::DownloadFailure(std::current_exception()));
    }
}

Platform::Task<SearchResponsePtr> PiratebaySearchProvider::SearchAsync(SearchRequest request) {
    return Detail::Guarded<SearchResponse>(
        [this, &request] { return SearchProviderHttp::LoadHtmlAsync(GetSearchUrl(request)); },
        [site = site_, now = now_](const std::string& page) {
            return SearchResponse::NewSuccess(ParsePage(page, site, now));
        },
        &Detail::SearchFailure);
}

std::vector<TorrentSearchItem> PiratebaySearchProvider::ParsePage(const std::string& page,
                                                                  const SiteUrl& site, const Clock& now) {
    // The nodes used below are handles into this document, so it must stay alive until the rows
    // are read.
    const HtmlDocument document = HtmlDocument::Parse(page);
    const auto tables =
        HtmlNodeFilters::WhereAttributeEquals(document.Root().Descendants("table"), "id", "searchResult");
    if (tables.empty())
        throw Platform::FormatException("The page has no results table");
    // When several tables carry the id, the last one is read.
    const auto rows = tables.back().Descendants("tr");
    std::vector<TorrentSearchItem> items;
    // A table with at most a heading row is a search without hits, not an error. Returning here
    // also keeps the subtraction below from wrapping around at zero rows.
    if (rows.size() < 2)
        return items;
    items.reserve(rows.size() - 1);
    // Row 0 is the heading and is skipped.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const HtmlNode& row = rows[i];
        const auto cells = row.Descendants("td");
        HtmlNode titleCell;
        for (const auto& cell : cells)
            if (!cell.HasAttribute("class")) {
                titleCell = cell;
                break;
            }
        if (!titleCell)
            throw Platform::FormatException("A result row has no title cell");
        const auto counts = HtmlNodeFilters::WhereAttributeEquals(cells, "align", "right");
        if (counts.empty())
            throw Platform::FormatException("A result row has no seeds and peers cells");
        const HtmlNode description =
            HtmlNodeFilters::FirstWithAttribute(row.Descendants("font"), "class", "detDesc");
        if (!description)
            throw Platform::FormatException("A result row has no description");

        TorrentSearchItem item;
        // Seeds come from the first right-aligned cell and peers from the last, so their order on
        // the page matters. A row with just one such cell gives both the same number. Text that is
        // not a count becomes 0.
        item.Seeds = SizeText::Count(Trim(counts.front().InnerText()), "").value_or(0);
        item.Peers = SizeText::Count(Trim(counts.back().InnerText()), "").value_or(0);

        const std::string line = PlainSpaces(Trim(description.InnerText()));
        // A line the pattern does not match leaves date and size at their defaults and keeps the
        // row.
        if (const auto match = DescriptionPattern().Match(line)) {
            item.PublishDate = PublishDateOf(*match, now);
            item.Size = SizeOf(*match);
        }

        const auto anchors = titleCell.Descendants("a");
        HtmlNode detailsAnchor, titleAnchor, magnetAnchor;
        // One pass fills three roles, each with the first anchor that fits, and one anchor may
        // fill several. The title role takes any anchor with a title attribute, so the title link
        // has to precede the magnet link, which has one too.
        for (const auto& anchor : anchors) {
            if (!detailsAnchor && anchor.HasAttribute("href"))
                detailsAnchor = anchor;
            if (!titleAnchor && anchor.HasAttribute("title"))
                titleAnchor = anchor;
            if (!magnetAnchor && anchor.Attribute("title") == "Download this torrent using magnet")
                magnetAnchor = anchor;
        }
        if (!detailsAnchor || !titleAnchor || !magnetAnchor)
            throw Platform::FormatException("A result row lacks its details, title or magnet link");
        // A details link off the site is left out; the row keeps its magnet.
        item.DetailsPageUrl = site.ResolveOnSite(detailsAnchor.Attribute("href")).value_or("");
        item.Title = titleAnchor.InnerText();
        // A refused magnet leaves this field empty, but the row is still returned.
        item.MagnetLink = CheckedMagnet(magnetAnchor.Attribute("href"));
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace Kelvane::SearchProviders
