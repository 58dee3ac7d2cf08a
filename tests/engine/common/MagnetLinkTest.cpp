/*
 * Checks how a magnet link becomes an info hash, a name, tracker URLs and web seeds, and how a
 * link built from such parts turns back into text. Character references are undone before the link
 * is split into fields at "&" and ";", and percent escapes afterwards, in single values; both
 * decoders also have tests of their own here. One hash, spelled in hex and in base32, is the
 * fixture the link tests share. Failures are told apart by exception type and, for format errors,
 * by the exact message.
 */
#include "engine/common/MagnetLink.hpp"
#include "engine/common/UriHelper.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <vector>

using Kelvane::Common::InfoHash;
using Kelvane::Common::MagnetLink;
using Kelvane::Common::UriHelper;
using Kelvane::Platform::ArgumentException;
using Kelvane::Platform::FormatException;

namespace {

const std::string Hex = "0F1C293643505D6A7784919EABB8C5D2DFECF906";
// The same 20 bytes as Hex: 0F 1C 29 36 43 regroups into the 5-bit values 1, 28, 14, 2, 18, 13,
// 18, 3, which spell "b4ocsnsd". If one constant changes, the other must be recomputed.
const std::string Base32 = "b4ocsnsdkbowu54esgpkxogf2lp6z6ig";

std::string Lower(std::string s) {
    // tolower needs a value that fits an unsigned char, so a char that may be negative is
    // converted first.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Decoded(std::string_view text) {
    const auto bytes = UriHelper::UrlDecode(text);
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(MagnetLinkTest, ParsesEveryFormOfTheHash) {
    const InfoHash expected = InfoHash::FromHex(Hex);
    for (const std::string& xt : {"urn:btih:" + Hex, "urn:btih:" + Lower(Hex), "urn:btih:" + Base32,
                                  "urn:btih:" + Upper(Base32), "urn:sha1:" + Hex}) {
        MagnetLink link("magnet:?xt=" + xt);
        ASSERT_TRUE(link.InfoHash().has_value()) << xt;
        EXPECT_EQ(*link.InfoHash(), expected) << xt;
        // The hash prints as upper-case hex whichever spelling it was read from.
        EXPECT_EQ(link.InfoHash()->ToHex(), Hex);
    }
    // Another namespace has no effect; neither has "xt.1" being a second name for it.
    EXPECT_FALSE(MagnetLink("magnet:?xt=urn:ed2k:" + Hex).InfoHash().has_value());
    EXPECT_TRUE(MagnetLink("magnet:?xt.1=urn:btih:" + Hex).InfoHash().has_value());
    EXPECT_FALSE(MagnetLink("magnet:?dn=x").InfoHash().has_value());
}

TEST(MagnetLinkTest, ReadsFieldsInLinkOrder) {
    // The second "dn" replaces the first, while "tr" values add up in order. A ";" splits fields
    // just as "&" does.
    MagnetLink link("magnet:?xt=urn:btih:" + Hex +
                    "&dn=first&tr=udp%3A%2F%2Ft1%3A80&dn=my+file%20%E2%82%AC%zz"
                    ";tr=http://t2/a&as=http%3A%2F%2Fseed&xl=10&kt=a+b&xc=HalvornSearch");
    EXPECT_EQ(link.Name(), "my file \xE2\x82\xAC%zz");
    EXPECT_EQ(link.TrackerUrls(), (std::vector<std::string>{"udp://t1:80", "http://t2/a"}));
    // Unlike the tracker URLs, the web seed keeps its percent escapes.
    EXPECT_EQ(link.WebSeeds(), (std::vector<std::string>{"http%3A%2F%2Fseed"}));
    EXPECT_FALSE(link.PreserveAnnounceUrlsOrder());

    // Copied from a web page: "&" written as a character reference.
    MagnetLink fromPage("magnet:?xt=urn:btih:" + Hex + "&amp;dn=a%26b&#38;tr=x");
    // "%26" is decoded after the split, so the "&" it stands for stays inside the name instead of
    // starting a new field.
    EXPECT_EQ(fromPage.Name(), "a&b");
    EXPECT_EQ(fromPage.TrackerUrls(), std::vector<std::string>{"x"});
    EXPECT_EQ(fromPage.ToString(), "magnet:?xt=urn:btih:" + Hex + "&dn=a%26b&tr=x");

    MagnetLink empty("magnet:");
    EXPECT_FALSE(empty.InfoHash().has_value());
    EXPECT_FALSE(empty.Name().has_value());
    EXPECT_TRUE(empty.TrackerUrls().empty());
    EXPECT_EQ(empty.ToString(), "magnet:");
}

TEST(MagnetLinkTest, MalformedLinksFailAsAWhole) {
    struct Case {
        std::string link;
        std::string message; // empty: an ArgumentException
    };
    const std::string xt = "xt=urn:btih:" + Hex;
    // A trailing "&" leaves an empty pair, which fails like a pair with no "=" or with two. The
    // last two hashes have a valid length, 40 for hex and 32 for base32, but hold a character
    // outside that alphabet: "Z" and "1".
    const Case cases[] = {
        {"Magnet:?xt=", "The magnet link must start with 'magnet:?'."},
        {"http://x?xt=", "The magnet link must start with 'magnet:?'."},
        {"magnet:?" + xt + "&", "A field-value pair of the magnet link contain more than one equal'."},
        {"magnet:?tr=a=b", "A field-value pair of the magnet link contain more than one equal'."},
        {"magnet:?dn", "A field-value pair of the magnet link contain more than one equal'."},
        {"magnet:?" + xt + "&" + xt, "More than one infohash in magnet link is not allowed."},
        {"magnet:?xt=urn:btih:ABCDEF", "Infohash must be base32 or hex encoded."},
        {"magnet:?x=1", ""},
        {"magnet:?xt=urn:btih", ""},
        {"magnet:?xt=urn:btih:" + std::string(39, 'A') + "Z", "Could not find any recognizable digits."},
        {"magnet:?xt=urn:btih:" + std::string(31, 'a') + "1", ""},
    };
    // Both handlers compare with the expected message, so an ArgumentException where a text is
    // expected fails, and so does a FormatException where the text is empty.
    for (const auto& c : cases) {
        try {
            MagnetLink link(c.link);
            ADD_FAILURE() << "parsed: " << c.link;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.what(), c.message) << c.link;
        } catch (const ArgumentException&) {
            EXPECT_EQ(c.message, "") << c.link;
        }
    }
}

TEST(MagnetLinkTest, BuiltLinkParsesBack) {
    const InfoHash hash = InfoHash::FromHex(Hex);
    // The first URL contains both field separators, so it survives only if the builder escapes
    // them. The empty tier must add nothing.
    const std::vector<std::vector<std::string>> tiers{
        {"http://t1/announce?passkey=a&b;c", "udp://t2:6969"}, {}, {"http://t3/\xC3\xA9"}};
    MagnetLink built("a b+\xC3\xA9&=?", hash, tiers);
    const std::string text = built.ToString();
    EXPECT_EQ(text.rfind("magnet:?xt=urn:btih:" + Hex + "&dn=", 0), 0u);
    EXPECT_TRUE(text.ends_with("&xc=HalvornSearch"));
    size_t names = 0;
    // Counts "dn" fields; one precedes each of the 2 + 0 + 1 trackers. Searching on from at + 1
    // keeps the loop from finding the same match again.
    for (size_t at = text.find("&dn="); at != std::string::npos; at = text.find("&dn=", at + 1))
        ++names;
    EXPECT_EQ(names, 3u); // the name comes before every tracker

    MagnetLink parsed(text);
    EXPECT_EQ(parsed.InfoHash(), hash);
    EXPECT_EQ(parsed.Name(), "a b+\xC3\xA9&=?");
    // A link has no notion of tiers, so the URLs come back as one flat list in tier order.
    const std::vector<std::string> urls{"http://t1/announce?passkey=a&b;c", "udp://t2:6969",
                                        "http://t3/\xC3\xA9"};
    EXPECT_EQ(parsed.TrackerUrls(), urls);
    EXPECT_EQ(built.TrackerUrls(), urls);

    // Without trackers there is no "dn" at all.
    MagnetLink bare("name", hash, std::vector<std::vector<std::string>>{});
    EXPECT_EQ(bare.ToString(), "magnet:?xt=urn:btih:" + Hex + "&xc=HalvornSearch");
    EXPECT_EQ(MagnetLink(bare.ToString()).InfoHash(), hash);
}

TEST(MagnetLinkTest, UrlDecodingIsLenient) {
    // An escape that cannot be read stays as text and decoding goes on at the next character, so
    // "%%41" gives "%A". The surrogates D83D and DE00 join into U+1F600, while a lone one becomes
    // U+FFFD.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"%3A%2F%2F", "://"},
        {"a+b", "a b"},
        {"%zz", "%zz"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%41", "aA"},
        {"%%41", "%A"},
        {"%u0041", "A"},
        {"%u00e9", "\xC3\xA9"},
        {"%u20AC", "\xE2\x82\xAC"},
        {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
        {"%uD83D", "\xEF\xBF\xBD"},
        {"%u004", "%u004"},
        {"%u00G1", "%u00G1"},
        {"caf\xC3\xA9+%C3%A9", "caf\xC3\xA9 \xC3\xA9"}, // unescaped UTF-8 passes through
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Decoded(in), out) << in;
    // FF is not valid UTF-8, so the text variant puts U+FFFD in its place.
    EXPECT_EQ(UriHelper::UrlDecodeText("%FF"), "\xEF\xBF\xBD");

    EXPECT_EQ(UriHelper::UrlEncode("a b-_.!*()~/:?&;=%\xC3\xA9"), "a+b-_.!*()%7E%2F%3A%3F%26%3B%3D%25%C3%A9");
}

TEST(MagnetLinkTest, HtmlCharacterReferences) {
    // 1114112 is 0x110000, one past the last Unicode code point, so it stays as written, as do 0,
    // unknown names and a reference without its ";".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
        {"&#38;&#x26;&#X26;", "&&&"},
        {"&#8364;&nbsp;", "\xE2\x82\xAC\xC2\xA0"},
        {"&unknown; & &; &#; &#xZZ; &#0; &#1114112;", "&unknown; & &; &#; &#xZZ; &#0; &#1114112;"},
        {"&amp", "&amp"},
        {"&&amp;", "&&"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UriHelper::HtmlDecode(in), out) << in;
}
