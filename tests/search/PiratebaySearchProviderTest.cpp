/*
 * Checks the Pirate Bay provider against a site served on loopback: each page test registers pages
 * on a FixtureSite, points a provider at its base with a fixed clock, then awaits the search and
 * unwraps the response. Expected values come from one fixture page, while failure cases are built
 * by dropping or spoiling one part of a small generated row at a time. Pages must be registered
 * before the search that asks for them, because a path with no reply set is answered with 404.
 * Errors are expected as values in the response, not as exceptions from the task.
 */
#include "search/PiratebaySearchProvider.hpp"

#include "engine/common/MagnetLink.hpp"
#include "platform/Exceptions.hpp"
#include "tests/search/SearchFixtures.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace Kelvane::SearchProviders;
using namespace Kelvane::Testing::Search;
using Kelvane::Testing::HttpFixtureServer;
using Kelvane::Testing::Watchdog;

// No page is served here: the test covers only the answers the provider gives without a search, so
// the default site address can be used.
TEST(PiratebaySearchProviderTest, DescribesTheSiteAndBuildsItsUrlsByteForByte) {
    PiratebaySearchProvider provider;
    EXPECT_EQ(provider.Name(), "thepiratebay.org");
    EXPECT_FALSE(provider.RequiresLogin());
    EXPECT_THROW(provider.SignupUrl(), Kelvane::Platform::NotImplementedException);
    EXPECT_THROW(provider.LoginAsync({}), Kelvane::Platform::NotImplementedException);

    const auto categories = provider.GetCategories();
    ASSERT_EQ(categories.size(), 43u);
    EXPECT_EQ(categories.front(), TorrentSearchCategory("AllProviders_AllCategories", "0"));
    EXPECT_EQ(categories[8], TorrentSearchCategory("Piratebay_Video_Movies", "201"));
    EXPECT_EQ(categories.back(), TorrentSearchCategory("Piratebay_Other_Other", "699"));
    // Loops over the whole list so that a category whose tag starts with "5" fails whatever its
    // place, and the message names the one that slipped in.
    for (const auto& category : categories)
        EXPECT_NE(category.Tag.substr(0, 1), "5") << category.Text;

    const SortSupport sort = provider.GetSortSupport();
    EXPECT_EQ(sort.Title, (SortColumnSupport{"1", "2", "Title"}));
    EXPECT_EQ(sort.PublishDate, (SortColumnSupport{"3", "4", "PublishDate"}));
    EXPECT_EQ(sort.Size, (SortColumnSupport{"5", "6", "Size"}));
    EXPECT_EQ(sort.Seeds, (SortColumnSupport{"7", "8", "Seeds"}));
    EXPECT_EQ(sort.Peers, (SortColumnSupport{"9", "10", "Peers"}));

    // The query holds sort tag, text, page and category, but the path puts them as text, page,
    // sort, category. The text is lowercased and escaped, and an empty category becomes "0", so
    // {"7", "Big Buck Bunny", 0, ""} ends in big%20buck%20bunny/0/7/0.
    EXPECT_EQ(provider.GetSearchUrl({"7", "Big Buck Bunny", 0, ""}),
              "https://thepiratebay.org/search/big%20buck%20bunny/0/7/0");
    EXPECT_EQ(provider.GetSearchUrl({"10", "X", 3, "207"}), "https://thepiratebay.org/search/x/3/10/207");
    // Text and category must each stay a single path segment: their slashes become %2F and "?"
    // becomes %3F, so neither can climb out of /search/ or start a query string.
    EXPECT_EQ(provider.GetSearchUrl({"7", "../admin?x", 0, "207/../../etc"}),
              "https://thepiratebay.org/search/..%2Fadmin%3Fx/0/7/207%2F..%2F..%2Fetc");
}

TEST(PiratebaySearchProviderTest, SearchReadsEveryFieldOfTheResultsTable) {
    // Declared before the site so that it is destroyed after it, which keeps the server's shutdown
    // inside the watchdog's scope as well.
    Watchdog watchdog(120s, "PiratebaySearchProviderTest.Search");
    FixtureSite site;
    // The key must be the escaped path, because the site looks up the request target as it
    // arrives, without decoding it.
    site.Page("/search/big%20buck%20bunny/1/7/207", Fixture("piratebay-results.html"));
    PiratebaySearchProvider provider(site.Base(), FixedNow);
    // Rows returns a copy, and binding it to a const reference keeps that copy alive to the end of
    // the test.
    const auto& rows = Rows(Await(provider.SearchAsync({"7", "Big Buck Bunny", 1, "207"})));

    const auto requests = site.Server().Requests();
    // Stops the test here if there is no request, since the next lines index the first one.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine, "GET /search/big%20buck%20bunny/1/7/207 HTTP/1.1");
    EXPECT_FALSE(requests[0].HasHeader("User-Agent"));

    ASSERT_EQ(rows.size(), 7u); // every row of the last results table after its header
    EXPECT_EQ(rows[0].Title, "Big Buck Bunny 1080p");
    EXPECT_EQ(rows[0].DetailsPageUrl, site.Base() + "/torrent/1001/Big_Buck_Bunny_1080p");
    EXPECT_EQ(rows[0].MagnetLink,
              "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"
              "&dn=Big+Buck+Bunny+1080p&tr=udp%3A%2F%2Ftracker.example.org%3A80%2Fannounce"
              "&tr=http%3A%2F%2Ftracker.example.net%2Fannounce");
    EXPECT_EQ(rows[0].Seeds, 1234);
    EXPECT_EQ(rows[0].Peers, 56);
    EXPECT_EQ(rows[0].PublishDate, Date(2014, 9, 6));
    EXPECT_EQ(rows[0].Size, 6807523164);
    EXPECT_EQ(rows[0].InfoHash, "");
    EXPECT_EQ(rows[0].PageUrl, "");
    EXPECT_TRUE(rows[0].Trackers.empty());

    // "&#160;" and "&#xA0;" count as spaces; a time of day means this year.
    EXPECT_EQ(rows[1].PublishDate, Date(2026, 2, 6));
    EXPECT_EQ(rows[1].Size, 792010424);
    EXPECT_EQ(rows[1].Seeds, 7);
    EXPECT_EQ(rows[1].MagnetLink, "magnet:?xt=urn:btih:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U&dn=Sintel");

    EXPECT_EQ(rows[2].PublishDate, FixedNow()); // 7 mins ago
    EXPECT_EQ(rows[2].Size, 65);
    EXPECT_EQ(rows[2].Seeds, 0);                // "n/a"
    // The hour printed on the page is not used: the row gets the clock's own 15:30. In the same
    // way "Y-day 07:11" below is exactly 24 hours before now, not 07:11 of the day before.
    EXPECT_EQ(rows[3].PublishDate, FixedNow()); // Today 07:00
    EXPECT_EQ(rows[3].Size, 1228);
    EXPECT_EQ(rows[4].PublishDate, FixedNow() - 24h); // Y-day 07:11
    EXPECT_EQ(rows[4].Size, 3LL << 30);

    // Text, not markup, decoded once; a details link off the site and an href
    // that is no magnet link are left out; the description that does not
    // match gives size 0 and no date.
    EXPECT_EQ(rows[5].Title, "<script>alert(1)</script> &amp; more");
    EXPECT_EQ(rows[5].DetailsPageUrl, "");
    EXPECT_EQ(rows[5].MagnetLink, "");
    EXPECT_EQ(rows[5].Size, 0);
    EXPECT_EQ(rows[5].PublishDate, MinDateTime());

    // A magnet link whose hash does not check is left out too.
    EXPECT_EQ(rows[6].MagnetLink, "");
    // Only the magnet link is dropped. The row stays and its details link is still resolved, with
    // the space in the href escaped as %20.
    EXPECT_EQ(rows[6].DetailsPageUrl, site.Base() + "/torrent/1007/bad%20hash");
    EXPECT_EQ(rows[6].PublishDate, Date(1999, 12, 31));
}

// Takes the link through both ends: the provider must return it unchanged, and the engine's own
// parser must then find the hash and both trackers, percent-decoded and in their order.
TEST(PiratebaySearchProviderTest, DownloadHandsBackTheRowsLinkWhichTheEngineReads) {
    PiratebaySearchProvider provider;
    TorrentSearchItem row;
    row.MagnetLink = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"
                     "&dn=Big+Buck+Bunny+1080p&tr=udp%3A%2F%2Ftracker.example.org%3A80%2Fannounce"
                     "&tr=http%3A%2F%2Ftracker.example.net%2Fannounce";
    const std::string link = LinkOf(Await(provider.DownloadAsync(row)));
    EXPECT_EQ(link, row.MagnetLink);
    const Kelvane::Common::MagnetLink parsed(link);
    EXPECT_EQ(parsed.InfoHash(),
              Kelvane::Common::InfoHash::FromHex("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_EQ(parsed.TrackerUrls(), (std::vector<std::string>{"udp://tracker.example.org:80/announce",
                                                              "http://tracker.example.net/announce"}));
    EXPECT_TRUE(parsed.Name().has_value());

    row.MagnetLink.clear();
    // An empty link still has to come back as a magnet response. LinkOf also returns "" for other
    // responses, but records a test failure when it does, so the two cases stay apart.
    EXPECT_EQ(LinkOf(Await(provider.DownloadAsync(row))), "");
}

// Puts the rows behind a header row, so Table("") is a results table without results rather than a
// page without a table.
std::string Table(const std::string& rows) {
    return "<html><body><table id=\"searchResult\"><tr><th>Name</th></tr>" + rows + "</table></body></html>";
}

// Each argument spoils one part of a row that is otherwise readable. titleCellClass goes straight
// after "<td", so it has to begin with a space. Without rightCells the row still has a last cell,
// only not a right-aligned one.
std::string ResultRow(const std::string& titleCellClass = "", bool rightCells = true, bool description = true,
                      bool magnet = true, const std::string& date = "09-06&nbsp;2014") {
    return "<tr><td class=\"vertTh\">Video</td><td" + titleCellClass +
           "><div class=\"detName\"><a href=\"/torrent/1\" class=\"detLink\" title=\"Details\">T</a></div>" +
           (magnet ? "<a href=\"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567\" "
                     "title=\"Download this torrent using magnet\">m</a>"
                   : "") +
           (description ? "<font class=\"detDesc\">Uploaded " + date + ", Size 1&nbsp;MiB, ULed by x</font>"
                        : "") +
           "</td>" + (rightCells ? "<td align=\"right\">1</td><td align=\"right\">2</td>" : "<td>1</td>") +
           "</tr>";
}

TEST(PiratebaySearchProviderTest, PagesItCannotReadAreExceptionErrorsAndAHeaderOnlyTableIsNoRows) {
    Watchdog watchdog(120s, "PiratebaySearchProviderTest.Failures");
    FixtureSite site;
    struct Case {
        // The name serves as the search text and as the path segment, so it must be lowercase and
        // need no escaping, or the provider would ask for another path than the one registered.
        std::string name, page;
        int status = 200;
    };
    // The first case differs from a readable table by one letter in the id. The date 02-30 has the
    // right shape but names no real day, which fails the whole search, while a description of the
    // wrong shape only leaves its row without size and date. The last two pages have readable
    // bodies, so only their status can cause the error.
    const Case cases[] = {
        {"no-table", "<html><body><table id=\"searchResults\"><tr><td>x</td></tr></table></body></html>"},
        {"no-title-cell", Table(ResultRow(" class=\"x\""))},
        {"no-right-cells", Table(ResultRow("", false))},
        {"no-description", Table(ResultRow("", true, false))},
        {"no-magnet-anchor", Table(ResultRow("", true, true, false))},
        {"impossible-date", Table(ResultRow("", true, true, true, "02-30&nbsp;2014"))},
        {"not-found", Fixture("piratebay-results.html"), 404},
        {"server-error", Table(ResultRow()), 500},
    };
    for (const auto& c : cases)
        site.Page("/search/" + c.name + "/0/7/0", c.page, c.status);
    // The counterpart of the failures: a table holding only its header is a successful search with
    // an empty list.
    site.Page("/search/header-only/0/7/0", Table(""));
    site.Page("/search/fine/0/7/0", Table(ResultRow() + ResultRow()));
    PiratebaySearchProvider provider(site.Base(), FixedNow);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = FailureOf(Await(provider.SearchAsync({"7", c.name, 0, ""})));
        // A null here ends the whole test, so the cases after it do not run; the trace above tells
        // which one stopped it.
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->IsExceptionError());
        if (c.status != 200) {
            EXPECT_EQ(error->Text(), "Error downloading html");
        }
    }
    EXPECT_TRUE(Rows(Await(provider.SearchAsync({"7", "header-only", 0, ""}))).empty());
    EXPECT_EQ(Rows(Await(provider.SearchAsync({"7", "fine", 0, ""}))).size(), 2u);
}

TEST(PiratebaySearchProviderTest, HostilePagesGiveAnErrorValueNoCrash) {
    Watchdog watchdog(120s, "PiratebaySearchProviderTest.Hostile");
    FixtureSite site;
    std::string deep;
    // Nests 300,000 elements, three per round, so code that recursed once per level would be
    // likely to exhaust the stack.
    for (int i = 0; i < 100000; ++i)
        deep += "<table><tr><td>";
    site.Page("/search/deep/0/7/0", "<html><body>" + deep + Table(ResultRow()) + "</body></html>");
    // C3 opens a two-byte sequence that 28 cannot continue, A0 is a continuation byte with nothing
    // before it, and FF never occurs in UTF-8. The row must still be read, with its size of 1 MiB.
    site.Page("/search/utf8/0/7/0",
              Table(Kelvane::Testing::Search::Replace(ResultRow(), ">T<", ">T\xC3\x28\xA0\xFF<")));
    HttpFixtureServer::Reply flood;
    // 50 MiB of filler, which the search must turn into an error value rather than a result.
    flood.FillerBytes = 50u * 1024 * 1024;
    site.Set("/search/flood/0/7/0", flood);
    PiratebaySearchProvider provider(site.Base(), FixedNow);

    const auto deepResult = Await(provider.SearchAsync({"7", "deep", 0, ""}));
    // Success and failure are both accepted for the deep page; what counts is that the task
    // completes with a response.
    ASSERT_TRUE(deepResult);
    const auto& utf8 = Rows(Await(provider.SearchAsync({"7", "utf8", 0, ""})));
    ASSERT_EQ(utf8.size(), 1u);
    EXPECT_EQ(utf8[0].Size, 1 << 20);
    const auto flooded = FailureOf(Await(provider.SearchAsync({"7", "flood", 0, ""})));
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(flooded->IsExceptionError());
}

} // namespace
