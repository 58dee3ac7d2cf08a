/*
 * Runs the torrentz2.eu provider against a local fixture site and compares what it returns with
 * exact values. A search test registers a page under a path, lets SearchAsync fetch and parse it,
 * and checks the rows or the error; the download test does the same with details pages and checks
 * the magnet link. The sort value picks the path, so one site can hold several pages side by side.
 * A page has to be registered before the call that fetches it, and the site has to outlive that
 * call.
 */
#include "search/Torrentz2SearchProvider.hpp"

#include "engine/common/MagnetLink.hpp"
#include "search/SearchProviderHttp.hpp"
#include "search/UnixTime.hpp"
#include "tests/search/SearchFixtures.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace Kelvane::SearchProviders;
using namespace Kelvane::Testing::Search;
using Kelvane::Testing::HttpFixtureServer;
using Kelvane::Testing::Watchdog;

// Lower case matters here: the search test shows that a hash in upper-case hex leaves InfoHash
// empty.
const std::string Hash1 = "0123456789abcdef0123456789abcdef01234567";

TEST(Torrentz2SearchProviderTest, BuildsItsSearchUrlLikeItsSisterSite) {
    Torrentz2SearchProvider provider;
    EXPECT_EQ(provider.Name(), "torrentz2.eu");
    // The sort value "_" adds nothing to the path, while "S" is appended and gives /searchS. The
    // query is lower-cased and its space becomes %20; a category follows behind a bare plus sign,
    // and an empty one adds neither.
    EXPECT_EQ(provider.GetSearchUrl({"_", "Big Buck", 0, ""}),
              "https://torrentz2.eu/search?f=big%20buck&p=0");
    EXPECT_EQ(provider.GetSearchUrl({"S", "Big Buck", 0, "Music"}),
              "https://torrentz2.eu/searchS?f=big%20buck+Music&p=0");
    EXPECT_EQ(provider.GetCategories().size(), 5u);
    EXPECT_EQ(provider.GetSortSupport().Size.SortValue, "S");
}

TEST(Torrentz2SearchProviderTest, SearchReadsEveryFieldOfTheResultsPage) {
    // Declared before the site and the provider, so it is destroyed after them and their teardown
    // falls under the time limit too.
    Watchdog watchdog(120s, "Torrentz2SearchProviderTest.Search");
    FixtureSite site;
    // An error status with a results page is read like any other answer.
    site.Page("/searchA", Fixture("torrentz2-results.html"), 404);
    Torrentz2SearchProvider provider(site.Base());
    const auto response = Await(provider.SearchAsync({"A", "Ubuntu Desktop", 2, "Shows"}));
    const auto& rows = Rows(response);

    const auto requests = site.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The page is registered by path alone, so the query string has to be checked here: it shows
    // that page number and category really reach the server.
    EXPECT_EQ(requests[0].RequestLine, "GET /searchA?f=ubuntu%20desktop+Shows&p=2 HTTP/1.1");
    EXPECT_EQ(requests[0].Header("User-Agent"), SearchProviderHttp::UserAgent);

    // Dropped: the element without an anchor, the KB size, the off-site link.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Title, "Ubuntu 14.04 Desktop amd64 & i386");
    EXPECT_EQ(rows[0].InfoHash, Hash1);
    EXPECT_EQ(rows[0].DetailsPageUrl, site.Base() + "/" + Hash1);
    EXPECT_EQ(rows[0].PageUrl, rows[0].DetailsPageUrl);
    // 1.5 GiB: 1.5 * 1073741824 = 1610612736.
    EXPECT_EQ(rows[0].Size, 1610612736);
    EXPECT_EQ(rows[0].Seeds, 1234);
    EXPECT_EQ(rows[0].Peers, 5678);
    EXPECT_EQ(rows[0].PublishDate, UnixTime::ToDateTime(1402827825));
    // The same instant in calendar form: 1402827825 s is 16236 whole days plus 37425 s, and 37425
    // s is 10:23:45.
    EXPECT_EQ(rows[0].PublishDate, Date(2014, 6, 15, 10, 23, 45));

    // Entities decoded once and kept as text; a no-break space stays one; 0 MB
    // counts as 1 MiB; four spans leave the peers at 0; a title that is no
    // number is the Unix epoch.
    EXPECT_EQ(rows[1].Title, "<script>alert(1)</script> Xubuntu\xC2\xA0"
                             "14.04");
    EXPECT_EQ(rows[1].Size, 1048576);
    EXPECT_EQ(rows[1].Seeds, 0);
    EXPECT_EQ(rows[1].Peers, 0);
    EXPECT_EQ(rows[1].PublishDate, UnixTime::ToDateTime(0));

    // Upper-case hex is not this site's hash: the row stays, without one.
    EXPECT_EQ(rows[2].InfoHash, "");
    EXPECT_EQ(rows[2].Size, 755LL * 1024 * 1024);
    // MinDateTime is a different result from the Unix epoch of the row before; the two cases must
    // stay apart.
    EXPECT_EQ(rows[2].PublishDate, MinDateTime());
}

TEST(Torrentz2SearchProviderTest, AResultWithFewerThanFourSpansFailsTheSearch) {
    Watchdog watchdog(120s, "Torrentz2SearchProviderTest.FewSpans");
    FixtureSite site;
    // Spans are read by position: date second, size third, seeds fourth, peers fifth. This list
    // stops after the size, so there is no seeds span. That fails the whole search, whereas a
    // missing fifth span only leaves the peers at 0.
    site.Page("/search",
              "<html><body><dl><dt><a href=\"/" + Hash1 +
                  "\">x</a></dt><dd><span>a</span><span>b</span><span>1 GB</span></dd></dl></body></html>");
    Torrentz2SearchProvider provider(site.Base());
    const auto error = FailureOf(Await(provider.SearchAsync({"_", "q", 0, ""})));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->IsExceptionError());
}

TEST(Torrentz2SearchProviderTest, HostilePagesGiveAnErrorValueOrSkippedRows) {
    Watchdog watchdog(120s, "Torrentz2SearchProviderTest.Hostile");
    // FF and FE can never occur in UTF-8, and C3 opens a two-byte sequence that "(" cannot
    // complete. The other parts of the row are well formed, so only the title can upset the
    // reading.
    const std::string row = "<dl><dt><a href=\"/" + Hash1 +
                            "\">T\xFF\xFEitle \xC3(</a></dt><dd><span></span><span title=\"1\">x</span>"
                            "<span>1 GB</span><span>1</span><span>2</span></dd></dl>";
    std::string deep;
    // 100000 unclosed elements make 500000 bytes of markup with the row at the innermost level,
    // which would strain a parser that recurses once per level.
    for (int i = 0; i < 100000; ++i)
        deep += "<div>";
    FixtureSite site;
    site.Page("/search", "<html><body>" + row + "</body></html>");
    site.Page("/searchS", "<html><body>" + deep + row + "</body></html>");
    HttpFixtureServer::Reply flood;
    // 50 MiB with no declared length: the excess can only be noticed while the body is being read,
    // not from a header.
    flood.FillerBytes = 50u * 1024 * 1024;
    flood.NoContentLength = true;
    site.Set("/searchA", flood);
    Torrentz2SearchProvider provider(site.Base());

    // Invalid UTF-8 in a title: the row is read, whatever the parser makes of
    // the bytes.
    const auto& rows = Rows(Await(provider.SearchAsync({"_", "q", 0, ""})));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Size, 1LL << 30);
    EXPECT_FALSE(rows[0].Title.empty());

    // Deep nesting: no crash; the parser may give up below some depth.
    const auto nested = Await(provider.SearchAsync({"S", "q", 0, ""}));
    ASSERT_TRUE(nested);
    // Three outcomes are accepted: an error value, success without rows, or success with the one
    // row that the page holds.
    if (nested->IsSuccess()) {
        EXPECT_LE(Rows(nested).size(), 1u);
    }

    const auto flooded = FailureOf(Await(provider.SearchAsync({"A", "q", 0, ""})));
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(flooded->IsExceptionError());
}

TEST(Torrentz2SearchProviderTest, DownloadReadsTheTrackerListAndBuildsALinkTheEngineReadsBack) {
    Watchdog watchdog(120s, "Torrentz2SearchProviderTest.Download");
    FixtureSite site;
    site.Page("/" + Hash1, Fixture("torrentz2-details.html"));
    // A list element with a heading but no entries, to tell an empty list from a missing one.
    site.Page("/empty-list", "<html><body><div class=\"trackers\"><h2>Trackers</h2></div></body></html>");
    site.Page("/other-class",
              "<html><body><div class=\"trackers list\"><dl><dt>udp://a.example/</dt></dl></div>"
              "<div class=\"Trackers\"><dl><dt>udp://b.example/</dt></dl></div></body></html>");
    Torrentz2SearchProvider provider(site.Base());

    TorrentSearchItem row;
    row.Title = "Ubuntu + Kubuntu/\xC3\xA9t\xC3\xA9 100%";
    row.InfoHash = Hash1;
    row.DetailsPageUrl = site.Base() + "/" + Hash1;
    const std::string link = LinkOf(Await(provider.DownloadAsync(row)));
    // The plus sign, the slash and the percent sign of the title are escaped as well as the
    // spaces, and each accented letter becomes its two UTF-8 bytes, C3 A9. The name is written
    // again in front of every tracker.
    const std::string name = "&dn=Ubuntu%20%2B%20Kubuntu%2F%C3%A9t%C3%A9%20100%25";
    EXPECT_EQ(link,
              "magnet:?xt=urn:btih:" + Hash1 + name +
                  "&tr=udp%3A%2F%2Ftracker.openbittorrent.example%3A80%2Fannounce" + name +
                  "&tr=http%3A%2F%2Ftracker.example.net%2Fannounce%3Fkey%3Da%26b%3Dc%20d&xc=HalvornSearch");
    // Reading the link back must undo the escaping exactly, and the repeated dn must still give
    // one name.
    const Kelvane::Common::MagnetLink parsed(link);
    EXPECT_EQ(parsed.InfoHash(), Kelvane::Common::InfoHash::FromHex(Hash1));
    EXPECT_EQ(parsed.Name(), row.Title);
    EXPECT_EQ(parsed.TrackerUrls(),
              (std::vector<std::string>{"udp://tracker.openbittorrent.example:80/announce",
                                        "http://tracker.example.net/announce?key=a&b=c d"}));

    // An empty list is still a list: the link has no trackers.
    row.DetailsPageUrl = site.Base() + "/empty-list";
    // The title has not changed, but dn goes out together with a tracker, so a link without
    // trackers has no name either.
    EXPECT_EQ(LinkOf(Await(provider.DownloadAsync(row))),
              "magnet:?xt=urn:btih:" + Hash1 + "&xc=HalvornSearch");
    // Only the element of class "trackers" exactly counts.
    row.DetailsPageUrl = site.Base() + "/other-class";
    const auto error = FailureOf(Await(provider.DownloadAsync(row)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Text(), "No active trackers found");
}

} // namespace
