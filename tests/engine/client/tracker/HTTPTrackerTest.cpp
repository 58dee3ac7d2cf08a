// The HTTP tracker's pieces that need no network: the byte encoder, the
// query builder, the announce URL, and the reading of answers.
#include "engine/client/tracker/HTTPTracker.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/client/tracker/UriHelper.hpp"
#include "engine/client/tracker/UriQueryBuilder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Kelvane;
using namespace std::chrono_literals;
using Client::Tracker::AnnounceRequest;
using Client::Tracker::HTTPTracker;
using Client::Tracker::TorrentEvent;
using Client::Tracker::UriHelper;
using Client::Tracker::UriQueryBuilder;

// Compares finished strings and parsed state with literal expectations. The encoder and the query
// builder are tested on their own first, because the announce URL follows their rules: bytes
// escaped one by one, and the address's own pairs ahead of the added ones. Announce bodies go
// straight to HandleAnnounce, which returns the peers and also leaves intervals, counts and the
// tracker id on the tracker, so the assertions after it read that changed state.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The request the URL tests start from. The hash bytes run 0, 13, 26 up to 19 * 13 = 247, so they
// fit a byte and include zero and values above 0x7F; the peer id holds a space so that it needs
// escaping too.
AnnounceRequest Request() {
    AnnounceRequest request;
    std::vector<std::uint8_t> hash(20);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(i * 13);
    request.InfoHash = Common::InfoHash(hash);
    request.ClientPeerId = "-KV0600-12345678 012";
    request.Port = 6881;
    request.BytesUploaded = 1;
    request.BytesDownloaded = 2;
    request.BytesLeft = 3;
    request.ClientEvent = TorrentEvent::Started;
    return request;
}

TEST(UriHelperTest, EncodesByteForByte) {
    // Hex digits come out in lower case, and 0x7E, the tilde, is escaped although RFC 3986 leaves
    // it unreserved. A literal % becomes %25, so text that is already encoded would be encoded
    // twice.
    const std::uint8_t bytes[] = {0x00, 0x20, 0x41, 0x7E, 0xFF, '!', '\'', '(',
                                  ')',  '*',  '-',  '.',  '_',  'z', '9',  '%'};
    EXPECT_EQ(UriHelper::UrlEncode(bytes), "%00%20A%7e%ff!'()*-._z9%25");
}

TEST(UriQueryBuilderTest, KeepsTheAddressesPairsInPlace) {
    struct Case {
        const char* Address;
        std::vector<std::pair<std::string, std::string>> Added;
        const char* Expected;
    };
    // In the third case port meets Port: keys match without regard to case, and the address's
    // value stays. In the fourth, k=2 yields to the earlier k=1, while bad and a=b=c go because
    // they do not split into one key and one value. The last shows the fragment being cut.
    const Case cases[] = {
        {"http://t.test/a", {{"x", "1"}, {"y", "2"}}, "http://t.test/a?x=1&y=2"},
        {"http://t.test/a?passkey=abc", {{"info_hash", "h"}}, "http://t.test/a?passkey=abc&info_hash=h"},
        {"http://t.test/a?Port=1&k=v", {{"port", "6881"}}, "http://t.test/a?Port=6881&k=v"},
        {"http://t.test/a?k=1&k=2&bad&a=b=c", {{"z", "0"}}, "http://t.test/a?k=1&z=0"},
        {"http://t.test/a?x=1#frag", {}, "http://t.test/a?x=1"},
    };
    for (const auto& c : cases) {
        UriQueryBuilder builder(c.Address);
        for (const auto& [key, value] : c.Added)
            builder.Add(key, value);
        EXPECT_EQ(builder.ToString(), c.Expected) << c.Address;
    }
    UriQueryBuilder keyed("http://t.test/a?KEY=mine");
    EXPECT_TRUE(keyed.Contains("key"));
    EXPECT_THROW(keyed.Add("", "x"), Platform::ArgumentNullException);
}

TEST(HTTPTrackerTest, TheAnnounceUrlCarriesTheRequestInOrder) {
    auto tracker = HTTPTracker::Create(Platform::Uri::Parse("http://tracker.test:8080/announce?passkey=abc"));
    auto request = Request();
    request.SupportsEncryption = true;
    request.ReportedAddress = "10.0.0.1";
    // Encoded with the same helper, so this test pins the place of info_hash in the URL, and
    // UriHelperTest pins the escaping.
    const std::string hash = UriHelper::UrlEncode(request.InfoHash.Bytes());
    EXPECT_EQ(
        tracker->CreateAnnounceUri(request),
        "http://tracker.test:8080/announce?passkey=abc&info_hash=" + hash +
            "&peer_id=-KV0600-12345678%20012&port=6881&uploaded=1&downloaded=2&left=3&compact=1&numwant=100"
            "&supportcrypto=1&key=" +
            tracker->Key() + "&ip=10.0.0.1&event=started");

    // An address with its own key keeps it; None sends no event.
    auto keyed = HTTPTracker::Create(Platform::Uri::Parse("http://tracker.test/announce?KEY=mine"));
    request.ClientEvent = TorrentEvent::None;
    request.ReportedAddress.reset();
    request.SupportsEncryption = false;
    request.RequireEncryption = true;
    const auto uri = keyed->CreateAnnounceUri(request);
    EXPECT_NE(uri.find("?KEY=mine&info_hash="), std::string::npos) << uri;
    // The search is for the lower-case spelling the tracker uses for its own key, so a hit would
    // mean a second key beside KEY=mine.
    EXPECT_EQ(uri.find("&key="), std::string::npos) << uri;
    EXPECT_EQ(uri.find("event="), std::string::npos) << uri;
    EXPECT_NE(uri.find("&requirecrypto=1"), std::string::npos) << uri;
}

TEST(HTTPTrackerTest, AnswersFillTheTrackersState) {
    auto tracker = HTTPTracker::Create(Platform::Uri::Parse("http://tracker.test/announce"));
    // A compact list of two peers, a tracker id and short intervals.
    const std::string compact("\x7f\x00\x00\x02\x1a\xe1\x7f\x00\x00\x03\x1a\xe2", 12);
    // The list is built with an explicit length of 12 because its addresses hold zero bytes, at
    // which a plain literal would end.
    auto peers = tracker->HandleAnnounce(
        Bytes("d8:intervali20e12:min intervali5e5:peers12:" + compact + "10:tracker id3:abce"));
    ASSERT_EQ(peers.size(), 2u);
    // The second record is 7f 00 00 03 for the address and 1a e1 plus one, 0x1AE2 = 6882, for the
    // port, high byte first.
    EXPECT_EQ(peers[1]->ConnectionUri.ToString(), "tcp://127.0.0.3:6882/");
    EXPECT_EQ(tracker->UpdateInterval(), 60s); // below a minute counts as a minute
    EXPECT_EQ(tracker->MinUpdateInterval(), 60s);
    EXPECT_EQ(tracker->Incomplete(), 2); // no counts given: the peers are leechers
    EXPECT_EQ(tracker->TrackerId(), std::optional<std::string>("abc"));
    // The id kept from the answer goes into the next URL, although the request says nothing of it.
    auto request = Request();
    EXPECT_NE(tracker->CreateAnnounceUri(request).find("&trackerid=abc"), std::string::npos);

    // The dictionary form, counts, and an interval of 1800.
    peers = tracker->HandleAnnounce(
        Bytes("d8:completei5e10:incompletei7e8:intervali1800e5:peersld2:ip9:127.0.0.44:"
              "porti7000eed2:ip3:bad4:porti0eeee"));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]->ConnectionUri.ToString(), "tcp://127.0.0.4:7000/");
    EXPECT_EQ(tracker->UpdateInterval(), 30min);
    // Counts given in the answer win over counting the list, which holds a single peer here.
    EXPECT_EQ(tracker->Complete(), 5);
    EXPECT_EQ(tracker->Incomplete(), 7);

    // Values that do not parse, and bodies that are no dictionary.
    for (const char* body : {"d8:intervali99999999999ee", "<html>no</html>", "", "li1ee", "d8:interval"})
        EXPECT_ANY_THROW(tracker->HandleAnnounce(Bytes(body))) << body;
}

} // namespace
