// The DOM facade reads a page faster by cutting its long attribute values out
// before libxml2 sees them. Whatever the page, that must give the very
// document the page itself gives: markup the cut reads differently from the
// parser, forged markers and values the parser drops all fall back to it.
#include "search/HtmlDocument.hpp"
#include "tests/search/SearchFixtures.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Kelvane::SearchProviders::HtmlDocument;
using Kelvane::Testing::Search::Fixture;
using namespace std::string_literals;

void ExpectSameDocument(const std::string& page, const std::string& label) {
    const std::string fast = HtmlDocument::Parse(page, HtmlDocument::Reading::Fast).Outline();
    const std::string asIs = HtmlDocument::Parse(page, HtmlDocument::Reading::AsIs).Outline();
    EXPECT_EQ(fast, asIs) << label << "\n--- page:\n" << page;
}

TEST(HtmlDocumentTest, CuttingValuesGivesTheDocumentOfThePageItself) {
    const std::string magnet =
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&amp;dn=A+B&amp;tr=udp";
    const std::vector<std::string> pages = {
        // Values as the sites write them, quoted either way, spaced around "=".
        "<a href=\"" + magnet + "\" title='Download this torrent' class = \"detLink\">x</a>",
        "<A HREF=\"/torrent/1/Name\" Title=\"Details for Name\">Name</A><td align=right>12</td>",
        // References other than "&amp;" stay with the parser.
        "<a title=\"Tom &amp Jerry &lt;3 &#38; &nbsp; &amp;amp;\" href=\"/a&b\">t</a>",
        // Comments, script and style hide markup, up to their own ends.
        "<!-- <a href=\"/in/a/comment\"> --><a href=\"/after/the/comment\">a</a>",
        "<!-- --!> <a href=\"/after/a/bad/close\">a</a> <!-- never closed <a href=\"/never/seen\">",
        "<script>var s = '<a href=\"/in/script\">'; if (a</b) {}</script><a href=\"/after/script\">a</a>",
        "<SCRIPT type=\"text/javascript\">x = \"</scr\" + \"ipt>\";</SCRIPT ><a href=\"/after/upper\">a</a>",
        "<style>a[href=\"/in/style/sheet\"] { color: red }</style><p class=\"after-style\">p</p>",
        "<script src=\"/self/closed/script.js\"/><a href=\"/after/self/closed\">a</a>",
        "<script>unclosed <a href=\"/in/unclosed/script\">",
        // Broken tags: bogus attributes, unquoted values, quotes left open.
        "<a \"bogus quoted words\" href=\"/after/bogus/words\" 'more bogus'>a</a>",
        "<a href=/unquoted/value/here title=\"then quoted value\">a</a>",
        "<a title=\"a quote never closed>text <b class=\"inside\">b</b>",
        "<a href=\"/x/first/value\" href=\"/x/second/value\">duplicate names</a>",
        "<a title=\"values with > and < inside\" href=\"/a>b\">a</a>",
        "<a title=\"tab\tand\nnew line\" rel=\"nofollow noopener\">a</a>",
        "<a/b href=\"/after/a/slash\">a</a><br/ class=\"after-br\">",
        "<" + std::string(150, 'a') + " title=\"after a long name\">x</a>",
        "<a " + std::string(150, 'b') + "=\"value of a long name\">x</a>",
        // End tags, declarations and instructions that hold quotes and tags.
        "</a title=\"<b class='swallowed'>\"><i class=\"after-end-tag\">i</i>",
        "</ a href=\"/after/a/bad/end/tag\">text</ a>",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">"
        "<html><head><title>t</title></head><body class=\"page-body\"></body></html>",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><p class=\"after-instruction\">p</p>",
        "<!foo bar=\"not a tag\"><p class=\"after-bang\">p</p>",
        // Tags the parser moves or drops, and the page's own encoding.
        "<html lang=\"en-gb\"><body class=\"first\"><html class=\"misplaced\"><body class=\"again\">x",
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><p id=\"p1\">",
        "<meta charset=\"iso-8859-1\"><p title=\"caf\xE9 latin\">caf\xE9</p><a href=\"/after/meta\">a</a>",
        // Pages that could forge a marker never take the shortcut.
        "<a title=\"&#127;\" href=\"/forged/by/reference\">a</a><b title=\"&#x7F;\">b</b>",
        "<a title=\"\x7F\" href=\"/forged/by/byte\">a</a>",
        "<a title=\"nul\0inside\" href=\"/after/nul\">a</a>"s,
        "<p title=\"caf\xC3\xA9 utf-8\">\xC3\xA9</p><a title=\"\xFF\xFE bad utf-8\" "
        "href=\"/after/bad\">a</a>",
    };
    for (std::size_t i = 0; i < pages.size(); ++i)
        ExpectSameDocument(pages[i], "case " + std::to_string(i));

    // The shortcut does read the values back, decoded once.
    const auto document = HtmlDocument::Parse(pages[0]);
    EXPECT_EQ(document.Root().FirstDescendant("a").Attribute("href"),
              "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=A+B&tr=udp");
    EXPECT_EQ(document.Root().FirstDescendant("a").Attribute("class"), "detLink");
}

TEST(HtmlDocumentTest, CuttingValuesGivesTheSameDocumentForCutAndMangledPages) {
    std::mt19937 random(20261227);
    const char* const pieces[] = {"<",
                                  ">",
                                  "\"",
                                  "'",
                                  "=",
                                  "&",
                                  "&amp;",
                                  "/>",
                                  "</",
                                  "<!--",
                                  "-->",
                                  "<script>",
                                  "</script>",
                                  "<a href=\"",
                                  " ",
                                  "\x7F",
                                  "<meta charset=utf-8>"};
    for (const char* name : {"piratebay-results.html", "torrentz2-results.html", "torrentz-eu-details.html",
                             "torrentz2-details.html"}) {
        const std::string page = Fixture(name);
        ExpectSameDocument(page, name);
        for (std::size_t at = 0; at < page.size(); at += page.size() / 40 + 1)
            ExpectSameDocument(page.substr(0, at), std::string(name) + " cut at " + std::to_string(at));
        for (int round = 0; round < 60; ++round) {
            std::string mangled = page;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = random() % (mangled.size() + 1);
                if (random() % 3 == 0 && at < mangled.size())
                    mangled.erase(at, 1 + random() % 40);
                else
                    mangled.insert(at, pieces[random() % std::size(pieces)]);
            }
            ExpectSameDocument(mangled, std::string(name) + " mangled, round " + std::to_string(round));
        }
    }
}

TEST(HtmlDocumentTest, APageThatIsNotUtf8IsReadAsLatin1FromItsFirstBadSequence) {
    // UTF-8 before the first bad byte, Latin-1 from it on, a reference's name
    // included; a later <meta> changes nothing, and every parse reads the same.
    const std::string page = "<p title=\"caf\xC3\xA9\">&e\xF0x caf\xE9</p>"
                             "<meta charset=\"utf-8\"><a href=\"/x\">\xC3\xA9</a>";
    const auto document = HtmlDocument::Parse(page);
    EXPECT_EQ(document.Root().FirstDescendant("p").Attribute("title"), "caf\xC3\xA9");
    EXPECT_EQ(document.Root().FirstDescendant("p").InnerText(), "&e\xC3\xB0x caf\xC3\xA9");
    EXPECT_EQ(document.Root().FirstDescendant("a").InnerText(), "\xC3\x83\xC2\xA9");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(HtmlDocument::Parse(page).Outline(), document.Outline());

    // A page that names its charset first is read through that charset.
    const auto named = HtmlDocument::Parse("<meta charset=\"iso-8859-1\"><p>caf\xE9 \x93q\x94</p>");
    EXPECT_EQ(named.Root().FirstDescendant("p").InnerText().substr(0, 5), "caf\xC3\xA9");
}

} // namespace
