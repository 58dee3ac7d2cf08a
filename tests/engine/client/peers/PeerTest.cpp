#include "engine/client/peers/Peer.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Kelvane::BEncoding::BEncodedDictionary;
using Kelvane::BEncoding::BEncodedList;
using Kelvane::BEncoding::BEncodedNumber;
using Kelvane::BEncoding::BEncodedString;
using Kelvane::Client::Peer;
using Kelvane::Client::Encryption::EncryptionTypes;
using Kelvane::Platform::Uri;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::shared_ptr<BEncodedDictionary> Entry(std::shared_ptr<Kelvane::BEncoding::BEncodedValue> ip,
                                          std::shared_ptr<Kelvane::BEncoding::BEncodedValue> port,
                                          std::string peerIdKey = "", std::string peerId = "") {
    auto entry = std::make_shared<BEncodedDictionary>();
    if (ip)
        entry->Add("ip", std::move(ip));
    if (port)
        entry->Add("port", std::move(port));
    if (!peerIdKey.empty())
        entry->Add(peerIdKey, std::make_shared<BEncodedString>(peerId));
    return entry;
}

std::shared_ptr<BEncodedString> Text(const std::string& text) {
    return std::make_shared<BEncodedString>(text);
}
std::shared_ptr<BEncodedNumber> Number(std::int64_t number) {
    return std::make_shared<BEncodedNumber>(number);
}

Peer Make(const std::string& id, const std::string& uri) {
    return Peer(id, Uri::Parse(uri));
}

} // namespace

TEST(PeerTest, CompactEntriesAreSixBytesAndTrailingBytesAreIgnored) {
    const Bytes compact{0xC0, 0xA8, 0x01, 0x02, 0x1A, 0xE1, 10, 0, 0, 1, 0x00, 0x50, 0xFF};
    const auto peers = Peer::DecodeCompact(compact);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0]->ConnectionUri.Scheme(), "tcp");
    EXPECT_EQ(peers[0]->ConnectionUri.Host(), "192.168.1.2");
    EXPECT_EQ(peers[0]->ConnectionUri.Port(), 6881);
    EXPECT_EQ(peers[0]->PeerId, "");
    EXPECT_EQ(peers[0]->AllowedEncryption, EncryptionTypes::All);
    EXPECT_EQ(peers[1]->ConnectionUri.Host(), "10.0.0.1");
    EXPECT_EQ(peers[1]->ConnectionUri.Port(), 80);

    EXPECT_TRUE(Peer::DecodeCompact(Bytes{1, 2, 3, 4, 5}).empty());
}

TEST(PeerTest, CompactFormRoundTripsAndRefusesWhatItCannotHold) {
    const Bytes compact{0xC0, 0xA8, 0x01, 0x02, 0x1A, 0xE1};
    const auto peer = Peer::DecodeCompact(compact).at(0);
    Bytes out(8, 0xEE);
    peer->WriteCompact(out, 2);
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), compact);
    EXPECT_EQ(out[0], 0xEE);

    EXPECT_THROW(peer->WriteCompact(out, 3), Kelvane::Platform::ArgumentException);
    EXPECT_THROW(peer->WriteCompact(out, -1), Kelvane::Platform::ArgumentException);
    Bytes room(6);
    EXPECT_THROW(Make("", "ipv6://[::1]:6881").WriteCompact(room, 0), Kelvane::Platform::ArgumentException);
    EXPECT_THROW(Make("", "tcp://example.org:6881").WriteCompact(room, 0),
                 Kelvane::Platform::ArgumentException);
}

TEST(PeerTest, DictionaryListKeepsGoodEntriesAndSkipsBadOnes) {
    BEncodedList list;
    list.Add(Entry(Text("10.0.0.1"), Number(6881), "peer id", "-TR3000-abcdefghijkl"));
    list.Add(Entry(nullptr, Number(6881)));                  // no ip
    list.Add(Entry(Text("10.0.0.2"), nullptr));              // no port
    list.Add(Entry(Text("10.0.0.3"), Number(70000)));        // port out of range
    list.Add(Entry(Text("10.0.0.4"), Number(0)));            // port 0
    list.Add(Entry(Number(5), Number(6881)));                // ip not text
    list.Add(Entry(Text("evil/path?x=1"), Number(6881)));    // not a host
    list.Add(Entry(Text("a@b"), Number(6881)));              // not a host
    list.Add(Entry(Text("10.0.0.5"), Text("6882")));         // port as text
    list.Add(Entry(Text("tracker.example"), Number(51413))); // host name
    list.Add(Entry(Text("::1"), Number(6883), "peer_id", "underscore"));
    list.Add(Number(42)); // neither form
    list.Add(std::make_shared<BEncodedString>(Bytes{127, 0, 0, 9, 0x1A, 0xE9}));

    const auto peers = Peer::Decode(list);
    ASSERT_EQ(peers.size(), 5u);
    EXPECT_EQ(peers[0]->ConnectionUri.Host(), "10.0.0.1");
    EXPECT_EQ(peers[0]->PeerId, "-TR3000-abcdefghijkl");
    EXPECT_EQ(peers[1]->ConnectionUri.Host(), "10.0.0.5");
    EXPECT_EQ(peers[1]->ConnectionUri.Port(), 6882);
    EXPECT_EQ(peers[2]->ConnectionUri.Host(), "tracker.example");
    EXPECT_EQ(peers[3]->ConnectionUri.Scheme(), "ipv6");
    EXPECT_EQ(peers[3]->ConnectionUri.Host(), "::1");
    EXPECT_EQ(peers[3]->PeerId, "underscore");
    EXPECT_EQ(peers[4]->ConnectionUri.Host(), "127.0.0.9");
    EXPECT_EQ(peers[4]->ConnectionUri.Port(), 6889);
    for (const auto& peer : peers)
        EXPECT_EQ(peer->AllowedEncryption, EncryptionTypes::All);
}

TEST(PeerTest, PeerIdWithSpaceWinsOverUnderscore) {
    auto entry = Entry(Text("10.0.0.1"), Number(1), "peer_id", "second");
    entry->Add("peer id", Text("first"));
    BEncodedList list;
    list.Add(entry);
    EXPECT_EQ(Peer::Decode(list).at(0)->PeerId, "first");
}

TEST(PeerTest, EqualityByPeerIdElseByHost) {
    struct Case {
        const char* name;
        Peer a;
        Peer b;
        bool equal;
    };
    const Case cases[] = {
        {"no ids, same host, other port", Make("", "tcp://10.0.0.1:1"), Make("", "tcp://10.0.0.1:2"), true},
        {"no ids, other host", Make("", "tcp://10.0.0.1:1"), Make("", "tcp://10.0.0.2:1"), false},
        {"same id, other hosts", Make("-AZ2060-aaaaaaaaaaaa", "tcp://10.0.0.1:1"),
         Make("-AZ2060-aaaaaaaaaaaa", "tcp://10.0.0.9:9"), true},
        {"other ids, same address", Make("-AZ2060-aaaaaaaaaaaa", "tcp://10.0.0.1:1"),
         Make("-AZ2060-bbbbbbbbbbbb", "tcp://10.0.0.1:1"), false},
        {"one id only, same address", Make("-AZ2060-aaaaaaaaaaaa", "tcp://10.0.0.1:1"),
         Make("", "tcp://10.0.0.1:1"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.Equals(c.b), c.equal) << c.name;
        EXPECT_EQ(c.b.Equals(c.a), c.equal) << c.name;
    }
    EXPECT_EQ(Make("", "tcp://10.0.0.1:1").GetHashCode(), Make("", "tcp://10.0.0.1:2").GetHashCode());
}
