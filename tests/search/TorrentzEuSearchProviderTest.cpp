/*
 * Checks the torrentz.eu provider, first its URLs and description without a server, then its
 * answers against a local fixture site. SearchAsync reads an RSS feed into rows, and DownloadAsync
 * takes such a row, fetches its details page and builds a magnet link from the trackers found
 * there. The failure tests pin down which kind of error comes back: a feed that cannot be read or
 * a broken transfer is an exception error, a bad details page or row is a service error. Feed,
 * Item and Row build valid input in which a case spoils a chosen part.
 */
#include "search/TorrentzEuSearchProvider.hpp"

#include "engine/common/MagnetLink.hpp"
#include "platform/Exceptions.hpp"
#include "platform/HttpService.hpp"
#include "search/SearchProviderHttp.hpp"
#include "tests/search/SearchFixtures.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace Kelvane::SearchProviders;
using namespace Kelvane::Testing::Search;
using Kelvane::Testing::HttpFixtureServer;
using Kelvane::Testing::Watchdog;

const std::string Hash1 = "0123456789abcdef0123456789abcdef01234567";

TEST(TorrentzEuSearchProviderTest, DescribesTheSiteAndBuildsItsUrlsByteForByte) {
    TorrentzEuSearchProvider provider;
    EXPECT_EQ(provider.Name(), "torrentz.eu");
    EXPECT_FALSE(provider.RequiresLogin());
    // Both calls throw directly. LoginAsync is not awaited here, so its exception has to leave the
    // call itself and not arrive through a task.
    EXPECT_THROW(provider.SignupUrl(), Kelvane::Platform::NotImplementedException);
    EXPECT_THROW(provider.LoginAsync({}), Kelvane::Platform::NotImplementedException);

    const std::vector<TorrentSearchCategory> categories = {{"AllProviders_AllCategories", ""},
                                                           {"Torrentz_Movies", "Movies"},
                                                           {"Torrentz_Shows", "Shows"},
                                                           {"Torrentz_Music", "Music"},
                                                           {"Torrentz_Games", "Games"}};
    EXPECT_EQ(provider.GetCategories(), categories);
    // Only three columns get a sort value. Title and Peers keep their defaults, and the loop below
    // shows that a default column is not sortable, so the equality also proves that the site
    // offers no sorting by those two.
    SortSupport sort;
    sort.Seeds.SortValue = "_";
    sort.Size.SortValue = "S";
    sort.PublishDate.SortValue = "A";
    EXPECT_EQ(provider.GetSortSupport(), sort);
    const SortSupport none;
    for (const auto* column : {&none.Title, &none.Seeds, &none.Peers, &none.Size, &none.PublishDate})
        EXPECT_FALSE(column->Sortable()) << column->ColumnName;

    struct Case {
        SearchRequest request;
        std::string path;
    };
    // Each path is the part after /search. The sort value, the query and the category are escaped
    // separately, so "&p=9" inside a category becomes %26p%3D9 and cannot add a second page
    // parameter, and "S&x=1" cannot open the query early. Lower-casing reaches beyond ASCII: C3 84
    // turns into C3 A4.
    const Case cases[] = {
        {{"_", "Ubuntu Desktop", 0, ""}, "?f=ubuntu%20desktop&p=0"},
        {{"S", "ubuntu", 0, "Movies"}, "S?f=ubuntu+Movies&p=0"},
        {{"A", "Ubuntu", 12, "Music"}, "A?f=ubuntu+Music&p=12"},
        {{"_", "a&b=c/d+e#f", 1, ""}, "?f=a%26b%3Dc%2Fd%2Be%23f&p=1"},
        {{"_", "\xC3\x84RGER \xC3\xBC", 2, ""}, "?f=%C3%A4rger%20%C3%BC&p=2"},
        {{"S&x=1", "q", 0, "Movies&p=9"}, "S%26x%3D1?f=q+Movies%26p%3D9&p=0"},
    };
    // The web page and the feed share one suffix and differ only in the /rss prefix, so one table
    // serves both.
    for (const auto& c : cases) {
        EXPECT_EQ(provider.GetSearchUrl(c.request), "https://torrentz.eu/search" + c.path);
        EXPECT_EQ(provider.GetRssSearchUrl(c.request), "https://torrentz.eu/rss/search" + c.path);
    }
    // The scheme is checked in the constructor, before any request is attempted.
    EXPECT_THROW(TorrentzEuSearchProvider("ftp://torrentz.eu"), Kelvane::Platform::ArgumentException);
}

TEST(TorrentzEuSearchProviderTest, SearchReadsEveryFieldOfTheFeedAndSkipsItemsItCannotUse) {
    Watchdog watchdog(120s, "TorrentzEuSearchProviderTest.Search");
    FixtureSite site;
    // SearchAsync fetches the feed and not the web page, hence the /rss prefix; the final S is the
    // sort value of the request below.
    site.Page("/rss/searchS", Fixture("torrentz-feed.xml"));
    TorrentzEuSearchProvider provider(site.Base());
    const auto response = Await(provider.SearchAsync({"S", "Ubuntu Desktop", 0, "Movies"}));
    const auto& rows = Rows(response);

    const auto requests = site.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine, "GET /rss/searchS?f=ubuntu%20desktop+Movies&p=0 HTTP/1.1");
    EXPECT_EQ(requests[0].Header("User-Agent"), SearchProviderHttp::UserAgent);

    // The tiny file (no MB or GB), the broken hash and the off-site link are skipped.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Title, "Ubuntu 14.04 Desktop amd64 & i386");
    // 1.4 * 1073741824 is 1503238553.6, and the fraction is dropped, not rounded up.
    EXPECT_EQ(rows[0].Size, 1503238553); // 1.4 GiB, read whole
    EXPECT_EQ(rows[0].Seeds, 1234);
    EXPECT_EQ(rows[0].Peers, 56);
    EXPECT_EQ(rows[0].PublishDate, Date(2014, 6, 15, 10, 23, 45));
    EXPECT_EQ(rows[0].InfoHash, Hash1);
    EXPECT_EQ(rows[0].DetailsPageUrl, site.Base() + "/" + Hash1);
    // A search leaves these three empty. The trackers and the magnet link are only found later,
    // when DownloadAsync reads the details page.
    EXPECT_EQ(rows[0].PageUrl, "");
    EXPECT_EQ(rows[0].MagnetLink, "");
    EXPECT_TRUE(rows[0].Trackers.empty());

    // Markup in a CDATA title stays text; a relative link is resolved; the
    // hash is trimmed.
    EXPECT_EQ(rows[1].Title, "<b>Xubuntu</b> 14.04 \"desktop\"");
    EXPECT_EQ(rows[1].Size, 700LL * 1024 * 1024);
    EXPECT_EQ(rows[1].Seeds, 0);
    // Upper-case hex is accepted as a hash here and keeps its case, while the link beside it stays
    // in lower case.
    EXPECT_EQ(rows[1].InfoHash, "89ABCDEF0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(rows[1].DetailsPageUrl, site.Base() + "/89abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rows[1].PublishDate, Date(2014, 6, 16, 8));

    // 3221225472 bytes, more than a signed 32-bit integer holds; the LL on the first factor makes
    // the whole product 64-bit.
    EXPECT_EQ(rows[2].Size, 3LL * 1024 * 1024 * 1024);
    EXPECT_EQ(rows[2].Seeds, 12345678);
    // The Base32 form of a hash: 32 characters of five bits carry the same 160 bits as 40 hex
    // digits.
    EXPECT_EQ(rows[2].InfoHash, "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U");
    EXPECT_EQ(rows[2].PublishDate, Date(2014, 6, 18, 12, 30));
}

// Wraps one item in the smallest feed around it, so a failure comes from the item and not from its
// surroundings.
std::string Feed(const std::string& item) {
    return "<?xml version=\"1.0\"?><rss><channel>" + item + "</channel></rss>";
}

// The defaults give a readable date and a link, so a case only passes what it wants to spoil. The
// description goes in unescaped and must therefore be valid XML text.
std::string Item(const std::string& description,
                 const std::string& pubDate = "Sun, 15 Jun 2014 10:23:45 +0000", bool withLink = true) {
    return "<item><title>t</title>" + std::string(withLink ? "<link>{base}/x</link>" : "") + "<pubDate>" +
           pubDate + "</pubDate><description>" + description + "</description></item>";
}

TEST(TorrentzEuSearchProviderTest, FeedsThatCannotBeReadFailTheWholeSearchAsAnExceptionError) {
    Watchdog watchdog(120s, "TorrentzEuSearchProviderTest.FeedFailures");
    // Completes a description with a valid hash, so that the fault named by the case is the one
    // left to find. The case "seeds-without-space" does without it, because its seed count has to
    // be the very last text.
    const std::string tail = " Hash: " + Hash1;
    // The name doubles as the sort value and so as the end of the path: "bad-date" is served at
    // /rss/searchbad-date. A new name should use only letters, digits and hyphens, which URL
    // escaping leaves alone.
    const std::pair<std::string, std::string> cases[] = {
        {"malformed", "<rss><channel><item><title>t</title></channel>"},
        {"html-404", "<html><body>Not found</body>"},
        {"no-link",
         Feed(Item("Size: 1 GB Seed: 1 Leech: 2" + tail, "Sun, 15 Jun 2014 10:23:45 +0000", false))},
        {"bad-date", Feed(Item("Size: 1 GB Seed: 1 Leech: 2" + tail, "yesterday-ish"))},
        // The date is read before the size decides to skip the item.
        {"bad-date-skipped", Feed(Item("no size here", "not a date"))},
        {"dotted-seeds", Feed(Item("Size: 1 GB Seed: 1.234 Leech: 2" + tail))},
        {"seeds-without-space", Feed(Item("Size: 1 GB Leech: 2 Seed: 12"))},
        {"no-seed-label", Feed(Item("Size: 1 GB Leech: 2" + tail))},
    };
    FixtureSite site;
    for (const auto& [name, body] : cases)
        site.Page("/rss/search" + name, body, name == "html-404" ? 404 : 200);
    TorrentzEuSearchProvider provider(site.Base());
    for (const auto& [name, body] : cases) {
        // The cases share the assertions below, so the trace is what tells which of them failed.
        SCOPED_TRACE(name);
        const auto error = FailureOf(Await(provider.SearchAsync({name, "q", 0, ""})));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->IsExceptionError());
        // Only the presence of a text is required, as the wording differs with the cause.
        EXPECT_FALSE(error->Text().empty());
    }
}

TEST(TorrentzEuSearchProviderTest, ASiteThatStallsOrFloodsEndsAsAnErrorValue) {
    Watchdog watchdog(120s, "TorrentzEuSearchProviderTest.Stall");
    FixtureSite site;
    HttpFixtureServer::Reply stall;
    stall.HeaderDelay = 60s; // far past the 4000 ms bound
    site.Set("/rss/search", stall);
    HttpFixtureServer::Reply flood;
    // 50 MiB of filler, here without the NoContentLength flag that the Torrentz2 test sets.
    flood.FillerBytes = 50u * 1024 * 1024;
    site.Set("/rss/searchS", flood);
    TorrentzEuSearchProvider provider(site.Base());

    // The sort value "_" leads to the stalled path and "S" to the flooded one. The stall must end
    // as a timeout and not merely as some failure, so the exception type is checked.
    const auto timedOut = FailureOf(Await(provider.SearchAsync({"_", "q", 0, ""})));
    EXPECT_TRUE(HoldsException<Kelvane::Platform::TimeoutException>(timedOut));
    const auto flooded = FailureOf(Await(provider.SearchAsync({"S", "q", 0, ""})));
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(flooded->IsExceptionError());
    EXPECT_NE(flooded->Text().find("larger than"), std::string::npos) << flooded->Text();

    // A caller that stops waiting: the task and the provider are dropped at
    // once; the request still ends on its own bound and leaves nothing behind.
    {
        // Held by pointer in its own block: the task returned by SearchAsync is discarded at the
        // end of its statement, then the provider goes at the closing brace, while the server is
        // still holding back its headers.
        auto abandoned = std::make_unique<TorrentzEuSearchProvider>(site.Base());
        abandoned->SearchAsync({"_", "q", 0, ""});
    }
    // Polls for at most 400 * 50 ms = 20 s, five times the 4000 ms bound and well within the
    // watchdog's 120 s. The count belongs to the shared service, so a request left over from
    // elsewhere in the process would show up here too.
    for (int i = 0; i < 400 && Kelvane::Platform::HttpService::Shared().ActiveCount() != 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Kelvane::Platform::HttpService::Shared().ActiveCount(), 0u);

    // Nothing listens here any more.
    std::string closedBase;
    {
        // This site exists only to obtain an address that was in use a moment ago. The text is
        // copied out before the site is destroyed at the brace.
        FixtureSite gone;
        closedBase = gone.Base();
    }
    TorrentzEuSearchProvider unreachable(closedBase);
    EXPECT_TRUE(FailureOf(Await(unreachable.SearchAsync({"_", "q", 0, ""})))->IsExceptionError());
}

// A row that DownloadAsync accepts as it stands; tests change one field to get the case they need.
// The base must be that of the provider's own site, since a details page elsewhere is refused.
TorrentSearchItem Row(const std::string& base) {
    TorrentSearchItem row;
    row.Title = "Ubuntu 14.04 Desktop amd64 & i386";
    row.InfoHash = Hash1;
    row.DetailsPageUrl = base + "/" + Hash1;
    return row;
}

TEST(TorrentzEuSearchProviderTest, DownloadReadsTheTrackersAndBuildsALinkTheEngineReadsBack) {
    Watchdog watchdog(120s, "TorrentzEuSearchProviderTest.Download");
    FixtureSite site;
    site.Page("/" + Hash1, Fixture("torrentz-eu-details.html"));
    TorrentzEuSearchProvider provider(site.Base());
    const std::string link = LinkOf(Await(provider.DownloadAsync(Row(site.Base()))));

    // Dots stay as they are, while the spaces and the ampersand are escaped. An unescaped
    // ampersand would end the name early.
    const std::string name = "&dn=Ubuntu%2014.04%20Desktop%20amd64%20%26%20i386";
    EXPECT_EQ(link, "magnet:?xt=urn:btih:" + Hash1 + name +
                        "&tr=udp%3A%2F%2Ftracker.openbittorrent.example%3A80%2Fannounce" + name +
                        "&tr=http%3A%2F%2Ftracker.example.net%2Fannounce%3Fkey%3Da%26b%3Dc%20d" + name +
                        "&tr=udp%3A%2F%2Ftracker.example.com%3A6969%2Fannounce&xc=HalvornSearch");
    EXPECT_EQ(site.Server().Requests().at(0).Header("User-Agent"), SearchProviderHttp::UserAgent);

    const Kelvane::Common::MagnetLink parsed(link);
    ASSERT_TRUE(parsed.InfoHash());
    EXPECT_EQ(parsed.InfoHash(), Kelvane::Common::InfoHash::FromHex(Hash1));
    EXPECT_EQ(parsed.Name(), "Ubuntu 14.04 Desktop amd64 & i386");
    // The order counts as well: the vectors are equal only if the trackers come back in the order
    // in which the link lists them.
    const std::vector<std::string> trackers = {"udp://tracker.openbittorrent.example:80/announce",
                                               "http://tracker.example.net/announce?key=a&b=c d",
                                               "udp://tracker.example.com:6969/announce"};
    EXPECT_EQ(parsed.TrackerUrls(), trackers);
}

TEST(TorrentzEuSearchProviderTest, DownloadFailuresAreServiceErrorsWithTheSitesWords) {
    Watchdog watchdog(120s, "TorrentzEuSearchProviderTest.DownloadFailures");
    FixtureSite site;
    struct Case {
        std::string path, page, message;
    };
    // A title that equals "error" in any letter case marks an error page, whose body text becomes
    // the message, or a general sentence if there is no body. "An error page" is not a match, so
    // that page goes on to the tracker search and fails there. The last page holds a list that the
    // Torrentz2 provider can read, but this provider looks for another layout. The empty-page
    // message names the host without its port.
    const Case cases[] = {
        {"/empty", "", "Empty page is returned from 127.0.0.1"},
        {"/error", "<html><head><title>eRRoR</title></head><body>Torrent not found</body></html>",
         "Torrent not found"},
        {"/error-no-body", "<html><head><title>ERROR</title></head></html>", "Service returned error"},
        {"/not-quite-error", "<html><head><title>An error page</title></head><body>hi</body></html>",
         "No active trackers found"},
        {"/no-trackers", Fixture("torrentz2-details.html"), "No active trackers found"},
    };
    for (const auto& c : cases)
        site.Page(c.path, c.page);
    TorrentzEuSearchProvider provider(site.Base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TorrentSearchItem row = Row(site.Base());
        row.DetailsPageUrl = site.Base() + c.path;
        const auto error = FailureOf(Await(provider.DownloadAsync(row)));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->IsServiceError());
        EXPECT_EQ(error->Text(), c.message);
    }

    // A row whose hash or details page cannot be trusted is refused before
    // anything is fetched.
    const auto before = site.Server().Requests().size();
    TorrentSearchItem offSite = Row(site.Base());
    offSite.DetailsPageUrl = "http://evil.example/" + Hash1;
    TorrentSearchItem badHash = Row(site.Base());
    // If this hash were copied into a link as it is, its tail would become an extra tr parameter.
    // The details page of this row is on the site itself, so fetching it would raise the request
    // count.
    badHash.InfoHash = Hash1 + "&tr=http://evil.example/";
    for (const auto& row : {offSite, badHash}) {
        const auto error = FailureOf(Await(provider.DownloadAsync(row)));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->IsServiceError());
    }
    EXPECT_EQ(site.Server().Requests().size(), before);
}

} // namespace
