// The small parsing pieces the providers stand on: URL resolution and
// encoding, sizes and counts, dates, named groups and the DOM facade.
#include "search/DateTimeText.hpp"
#include "search/HtmlDocument.hpp"
#include "search/HtmlNodeFilters.hpp"
#include "search/InfoHashText.hpp"
#include "search/RegexHelpers.hpp"
#include "search/SiteUrl.hpp"
#include "search/SizeText.hpp"
#include "search/TextCase.hpp"
#include "search/UnixTime.hpp"
#include "tests/search/SearchFixtures.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Kelvane::SearchProviders;
using Kelvane::Testing::Search::Date;

// An empty optional means the href was refused. To be kept, a link must agree with the site in
// scheme, host and port after resolving.
TEST(SiteUrlTest, ResolvesHrefsByRfc3986AndKeepsOnlyTheSitesOwn) {
    const SiteUrl site("https://example.org/");
    EXPECT_EQ(site.Base(), "https://example.org");
    EXPECT_EQ(site.Host(), "example.org");
    struct Case {
        std::string href;
        std::optional<std::string> resolved;
    };
    const Case cases[] = {
        {"/torrent/1/Name", "https://example.org/torrent/1/Name"},
        {"torrent/1", "https://example.org/torrent/1"},
        {"/a/b/../../../c?x=1#top", "https://example.org/c?x=1#top"},
        {"https://EXAMPLE.org/x", "https://EXAMPLE.org/x"},
        {"/bad hash", "https://example.org/bad%20hash"},
        {"/a/./b/.", "https://example.org/a/b/"},
        {"/a/%2e%2E/b?x=/../#/./", "https://example.org/a/%2e%2E/b?x=/../#/./"},
        {"/q?x=\xC3\xA9", "https://example.org/q?x=%c3%a9"},
        {"/", "https://example.org/"},
        {"http://example.org/x", std::nullopt}, // another port (80)
        {"https://example.org:8443/x", std::nullopt},
        {"https://evil.example/x", std::nullopt},
        {"//evil.example/x", std::nullopt},
        {"https://example.org.evil.example/x", std::nullopt},
        {"https://example.org@evil.example/x", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"magnet:?xt=urn:btih:x", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(site.ResolveOnSite(c.href), c.resolved) << c.href;
    EXPECT_TRUE(site.IsOnSite("https://example.org/x"));
    EXPECT_FALSE(site.IsOnSite("https://evil.example/x"));
    EXPECT_FALSE(site.IsOnSite(""));
    EXPECT_THROW(SiteUrl("not a url"), Kelvane::Platform::ArgumentException);
    EXPECT_THROW(SiteUrl("ftp://example.org"), Kelvane::Platform::ArgumentException);

    EXPECT_EQ(SiteUrl::EscapeDataString("a b&c=d/e?f#g+h%i~j-k_l.m"),
              "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25i~j-k_l.m");
    // Escapes byte by byte, so invalid UTF-8 passes through as %FF. The hex digits are uppercase
    // here but lowercase in resolved links, as in %c3%a9 above.
    EXPECT_EQ(SiteUrl::EscapeDataString("\xC3\xA9\xFF"), "%C3%A9%FF");
    // Lowercasing goes beyond ASCII, C3 84 becoming C3 A4, and leaves a stray byte as it is.
    EXPECT_EQ(TextCase::ToLower("Big BUCK \xC3\x84\xC3\x96 \xFF"), "big buck \xC3\xA4\xC3\xB6 \xFF");
}

TEST(SizeTextTest, ReadsSizesWholeAndCountsAsSitesPrintThem) {
    struct Case {
        std::string number;
        std::int64_t unit;
        std::optional<std::int64_t> bytes;
    };
    // The product is cut to whole bytes, not rounded: 1.4 GiB is 1503238553.6 and gives
    // 1503238553. Empty text counts as 0, malformed text gives no value, and a number too large
    // stops at INT64_MAX. Forty nines after "5." stay just below 6 GiB, hence the minus one.
    const Case cases[] = {
        {"1.4", SizeText::GiB, 1503238553},
        {"6.34", SizeText::GiB, 6807523164},
        {"755.32", SizeText::MiB, 792010424},
        {"65", 1, 65},
        {"1.5", SizeText::GiB, 1610612736},
        {"1.2", SizeText::KiB, 1228},
        {"", SizeText::GiB, 0},
        {"0", SizeText::MiB, 0},
        {"1.2.3", SizeText::MiB, std::nullopt},
        {"1e3", SizeText::MiB, std::nullopt},
        {".", 1, std::nullopt},
        {"99999999999999999999999", SizeText::GiB, INT64_MAX},
        // Digits past what 128 bits hold change the product by less than a
        // byte: they neither wrap it nor divide by zero.
        {"1." + std::string(40, '0') + "5", SizeText::GiB, SizeText::GiB},
        {"5." + std::string(40, '9'), SizeText::GiB, 6 * SizeText::GiB - 1},
        {"0." + std::string(130, '0'), SizeText::GiB, 0},
        {"0." + std::string(130, '0') + "1", SizeText::GiB, 0},
        {std::string(40, '9') + ".5", SizeText::GiB, INT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SizeText::Bytes(c.number, c.unit), c.bytes) << c.number;

    // The second argument is a set of separator characters to skip, so "1.234" is 1234 with ",."
    // but no number with "," alone.
    EXPECT_EQ(SizeText::Count("1,234", ","), 1234);
    EXPECT_EQ(SizeText::Count("1.234", ",."), 1234);
    EXPECT_EQ(SizeText::Count("1.234", ","), std::nullopt);
    EXPECT_EQ(SizeText::Count(" 7 ", ""), 7);
    EXPECT_EQ(SizeText::Count("-3", ""), -3);
    EXPECT_EQ(SizeText::Count("n/a", ""), std::nullopt);
    EXPECT_EQ(SizeText::Count("", ""), std::nullopt);
    // One more than a 32-bit int holds. Count then gives no value, where Bytes would stop at its
    // maximum.
    EXPECT_EQ(SizeText::Count("2147483648", ""), std::nullopt);
    EXPECT_EQ(SizeText::Count("99999999999999999999", ""), std::nullopt);
}

TEST(DateTimeTextTest, ReadsFeedDatesWithoutTheMachinesLocale) {
    struct Case {
        std::string text;
        std::optional<DateTime> date;
    };
    // Results are in UTC, so the offset is subtracted: 10:23:45 +0200 becomes 08:23:45, and 08:00
    // EDT, four hours behind, becomes 12:00. A two-digit 14 is read as 2014 and fractions of a
    // second are dropped. A day that does not exist, an unknown month or an unknown zone gives no
    // date rather than a guess.
    const Case cases[] = {
        {"Sun, 15 Jun 2014 10:23:45 +0000", Date(2014, 6, 15, 10, 23, 45)},
        {"Sun, 15 Jun 2014 10:23:45 +0200", Date(2014, 6, 15, 8, 23, 45)},
        {"15 Jun 2014 10:23 GMT", Date(2014, 6, 15, 10, 23)},
        {"Mon, 16 June 2014 08:00:00 EDT", Date(2014, 6, 16, 12)},
        {"Mon, 16 Jun 14 08:00:00 Z", Date(2014, 6, 16, 8)},
        {"2014-06-18T12:30:00Z", Date(2014, 6, 18, 12, 30)},
        {"2014-06-18 12:30:00.25-01:00", Date(2014, 6, 18, 13, 30)},
        {"2014-06-18", Date(2014, 6, 18)},
        {"Sun, 31 Feb 2014 10:23:45 +0000", std::nullopt},
        {"Sun, 15 Jux 2014 10:23:45 +0000", std::nullopt},
        {"15 Jun 2014 25:00 GMT", std::nullopt},
        {"15 Jun 2014 10:00 Mars", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateTimeText::Parse(c.text), c.date) << c.text;
    EXPECT_EQ(UnixTime::ToDateTime(1402827825), Date(2014, 6, 15, 10, 23, 45));
    // The earliest date also marks "no date": the Pirate Bay test expects it for a row whose
    // description cannot be read.
    EXPECT_EQ(MinDateTime(), Date(1, 1, 1));
    EXPECT_FALSE(DateTimeText::Midnight(2015, 2, 29));
    EXPECT_TRUE(DateTimeText::Midnight(2016, 2, 29));
}

TEST(RegexHelpersTest, NamedGroupsOfOneMatch) {
    // The units group wraps an unnamed one, which must not show up in the dictionary. The extra
    // group can match nothing, and is then left out instead of being listed as empty.
    const Regex pattern(R"((?<size>\d+) (?<units>(MB|GB))(?<extra>x?))");
    const auto groups = RegexHelpers::GroupsToDictionary(pattern, "Size: 700 MB here");
    EXPECT_EQ(groups, (std::map<std::string, std::string>{{"size", "700"}, {"units", "MB"}}));
    EXPECT_TRUE(RegexHelpers::GroupsToDictionary(pattern, "nothing").empty());
    EXPECT_EQ(RegexHelpers::GetGroupValue(pattern, "1 GB", "units"), "GB");
    // A name the pattern lacks and a text that does not match give the same empty optional.
    EXPECT_EQ(RegexHelpers::GetGroupValue(pattern, "1 GB", "missing"), std::nullopt);
    EXPECT_EQ(RegexHelpers::GetGroupValue(pattern, "nothing", "units"), std::nullopt);
    // Invalid UTF-8 around a match neither throws nor hides the match.
    EXPECT_EQ(RegexHelpers::GetGroupValue(pattern, "\xFF\xC3( 12 GB \xFE", "size"), "12");
    // A repeated name would leave open which group a lookup means, so the pattern is refused when
    // it is built.
    EXPECT_THROW(Regex("(?<a>x)(?<a>y)"), Kelvane::Platform::ArgumentException);
    EXPECT_THROW(Regex("(unclosed"), Kelvane::Platform::ArgumentException);

    // Surrounding white space is trimmed and the letter case kept. A hash is either 40 hex digits
    // or 32 base32 characters.
    EXPECT_EQ(InfoHashText::Checked(" 0123456789abcdef0123456789ABCDEF01234567\n"),
              "0123456789abcdef0123456789ABCDEF01234567");
    EXPECT_EQ(InfoHashText::Checked("MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U"), "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U");
    EXPECT_FALSE(InfoHashText::Checked("0123456789abcdef0123456789abcdef0123456g"));
    // The whole text has to be the hash, so one that drags further magnet parameters along is
    // refused.
    EXPECT_FALSE(InfoHashText::Checked("0123456789abcdef0123456789abcdef01234567&tr=x"));
    // The length is right, but base32 uses the letters and the digits 2 to 7, so the final "1"
    // rules it out.
    EXPECT_FALSE(InfoHashText::Checked("MFRGGZDFMZTWQ2LKNNWG23TPOBYXE431"));
    EXPECT_FALSE(InfoHashText::Checked(""));
}

TEST(HtmlDocumentTest, ReadsBrokenMarkupWithEntitiesDecodedOnce) {
    const auto document = HtmlDocument::Parse(
        "<html><body><div id=a class='x'>One &amp;amp; <b>two</b>&nbsp;&lt;i&gt;<p>three<p>four</div>"
        "<A HREF=\"/q?a=1&amp;b=2\" title>link</A><table><tr><td>cell</table>");
    const HtmlNode root = document.Root();
    const HtmlNode div = root.FirstDescendant("div");
    ASSERT_TRUE(div);
    EXPECT_EQ(div.Name(), "div");
    // One round of decoding turns &amp;amp; into &amp; and stops there. The &lt;i&gt; becomes the
    // text <i>, not an element, and &nbsp; becomes the bytes C2 A0.
    EXPECT_EQ(div.InnerText(), "One &amp; two\xC2\xA0<i>threefour");
    EXPECT_EQ(div.Attribute("class"), "x");
    EXPECT_EQ(div.Attribute("missing", "fallback"), "fallback");
    EXPECT_FALSE(div.HasAttribute("missing"));
    // The second <p> closes the first, which has no end tag of its own, so both are found below
    // the div.
    EXPECT_EQ(div.Descendants("p").size(), 2u);

    const HtmlNode link = root.FirstDescendant("a");
    ASSERT_TRUE(link);
    EXPECT_EQ(link.Attribute("href"), "/q?a=1&b=2");
    EXPECT_TRUE(link.HasAttribute("title"));
    // An attribute written without a value is present and empty, so the default is not used; it
    // applies only when the attribute is missing.
    EXPECT_EQ(link.Attribute("title", "default"), "");
    EXPECT_EQ(HtmlNodeFilters::FirstWithAttribute(root.Descendants(), "id", "a"), div);
    // The filter reads a missing attribute as "", so comparing with "" keeps every element, those
    // without a title included.
    EXPECT_EQ(HtmlNodeFilters::WhereAttributeEquals(root.Descendants(), "title", "").size(),
              root.Descendants().size());
    EXPECT_EQ(root.FirstDescendant("td").InnerText(), "cell");
    // A search that finds nothing returns a node that tests false, so it can be checked before
    // use.
    EXPECT_FALSE(root.FirstDescendant("span"));

    // Even an empty page has a root that can be asked for descendants.
    EXPECT_TRUE(HtmlDocument::Parse("").Root().Descendants().empty());
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<span>";
    deep += "bottom";
    const auto nested = HtmlDocument::Parse(deep);
    // At 200,000 levels the text itself may be lost, so only its upper bound of 6 characters is
    // checked, along with the parse and the walk coming to an end.
    EXPECT_LE(nested.Root().InnerText().size(), std::string("bottom").size());
}

} // namespace
