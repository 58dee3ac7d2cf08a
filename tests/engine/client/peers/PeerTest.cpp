/*
 * Checks how peers are read from tracker-style data, how they are written back, and how they
 * compare, wait and choose encryption. Decoding takes either packed six-byte entries or a list
 * that mixes dictionaries with packed strings, and it drops bad entries while keeping the rest.
 * The later tests drive a single Peer through failures and a successful handshake. That success
 * clears the failure count and also fixes the encryption offer, so the order of calls matters
 * there.
 */
#include "engine/client/peers/Peer.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

// Builds one dictionary entry of a peer list. A null ip or port leaves that key out altogether,
// which is how the incomplete entries are made, and the key for the id is a parameter because two
// spellings are accepted.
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
    // Each entry is four address bytes and a port with its high byte first: 0x1A 0xE1 is 26 * 256
    // + 225 = 6881. Two entries take 12 of these 13 bytes, and the last byte is left over.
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

    // Less than one whole entry gives an empty result, not an exception.
    EXPECT_TRUE(Peer::DecodeCompact(Bytes{1, 2, 3, 4, 5}).empty());
}

TEST(PeerTest, CompactFormRoundTripsAndRefusesWhatItCannotHold) {
    const Bytes compact{0xC0, 0xA8, 0x01, 0x02, 0x1A, 0xE1};
    const auto peer = Peer::DecodeCompact(compact).at(0);
    // Eight bytes with an offset of 2 leave exactly the six that are needed. Offset 3 would run
    // one byte past the end and must be refused. The filler value shows that bytes before the
    // offset are not touched.
    Bytes out(8, 0xEE);
    peer->WriteCompact(out, 2);
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), compact);
    EXPECT_EQ(out[0], 0xEE);

    EXPECT_THROW(peer->WriteCompact(out, 3), Kelvane::Platform::ArgumentException);
    EXPECT_THROW(peer->WriteCompact(out, -1), Kelvane::Platform::ArgumentException);
    // The buffer is large enough here, so the exceptions can only come from the address: neither
    // an IPv6 address nor a host name fits in four bytes.
    Bytes room(6);
    EXPECT_THROW(Make("", "ipv6://[::1]:6881").WriteCompact(room, 0), Kelvane::Platform::ArgumentException);
    EXPECT_THROW(Make("", "tcp://example.org:6881").WriteCompact(room, 0),
                 Kelvane::Platform::ArgumentException);
}

// One malformed entry must not cost the others. Thirteen go in, five come out, and they keep their
// order, which is why the checks below can use plain indices.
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
    // A packed string may stand among dictionaries and is decoded like the compact form; 0x1A 0xE9
    // is port 6889.
    list.Add(std::make_shared<BEncodedString>(Bytes{127, 0, 0, 9, 0x1A, 0xE9}));

    const auto peers = Peer::Decode(list);
    ASSERT_EQ(peers.size(), 5u);
    EXPECT_EQ(peers[0]->ConnectionUri.Host(), "10.0.0.1");
    EXPECT_EQ(peers[0]->PeerId, "-TR3000-abcdefghijkl");
    EXPECT_EQ(peers[1]->ConnectionUri.Host(), "10.0.0.5");
    EXPECT_EQ(peers[1]->ConnectionUri.Port(), 6882);
    EXPECT_EQ(peers[2]->ConnectionUri.Host(), "tracker.example");
    // The colons of an IPv6 literal do not disqualify it as a host. It gets its own scheme, and
    // Host() returns it without brackets.
    EXPECT_EQ(peers[3]->ConnectionUri.Scheme(), "ipv6");
    EXPECT_EQ(peers[3]->ConnectionUri.Host(), "::1");
    EXPECT_EQ(peers[3]->PeerId, "underscore");
    EXPECT_EQ(peers[4]->ConnectionUri.Host(), "127.0.0.9");
    EXPECT_EQ(peers[4]->ConnectionUri.Port(), 6889);
    for (const auto& peer : peers)
        EXPECT_EQ(peer->AllowedEncryption, EncryptionTypes::All);
}

// The spelling with the space is added last and still wins, so the choice does not depend on the
// order in which the keys were added.
TEST(PeerTest, PeerIdWithSpaceWinsOverUnderscore) {
    auto entry = Entry(Text("10.0.0.1"), Number(1), "peer_id", "second");
    entry->Add("peer id", Text("first"));
    BEncodedList list;
    list.Add(entry);
    EXPECT_EQ(Peer::Decode(list).at(0)->PeerId, "first");
}

// Ids decide as soon as either side has one, so a peer with an id differs from one without even at
// the same address. Hosts are compared only when both ids are empty, and the port does not count.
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
        // Asked the other way round too, since equality has to be symmetric, also when only one
        // side has an id.
        EXPECT_EQ(c.b.Equals(c.a), c.equal) << c.name;
    }
    // Equal peers must have equal hashes or hashed containers would lose them, so the port must
    // stay out of the hash as it does out of the comparison.
    EXPECT_EQ(Make("", "tcp://10.0.0.1:1").GetHashCode(), Make("", "tcp://10.0.0.1:2").GetHashCode());
}

// A peer that is down is dialled again after a back-off that doubles from
// 2 s up to a minute, until it has failed as often as it may.
TEST(PeerTest, FailedAttemptsBackOffUntilThePeerIsGivenUp) {
    using namespace std::chrono_literals;
    // The delay is 2 to the power of the failure count, in seconds, until the cap: six failures
    // would give 64 and are cut to 60. The count of 1000 makes sure that the doubling is bounded
    // before it could overflow.
    const std::pair<int, std::chrono::seconds> delays[] = {{1, 2s},  {2, 4s},  {3, 8s},  {4, 16s},
                                                           {5, 32s}, {6, 60s}, {9, 60s}, {1000, 60s}};
    for (const auto& [failures, delay] : delays)
        EXPECT_EQ(Peer::RetryDelay(failures), delay) << failures << " failures";

    Peer peer = Make("", "tcp://127.0.0.5:6881");
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto now = start;
    // Stops one failure short of the limit, so every attempt in the loop still earns another try.
    // Moving now on by the full delay lets each failure happen at the moment the previous wait
    // ended.
    for (int attempt = 1; attempt < Peer::MaxFailedConnectionAttempts; ++attempt) {
        peer.ConnectionAttemptFailed(now);
        EXPECT_EQ(peer.FailedConnectionAttempts, attempt);
        // The two checks enclose the boundary: a millisecond early is not due, the exact end of
        // the wait is.
        EXPECT_FALSE(peer.RetryDue(now + Peer::RetryDelay(attempt) - 1ms)) << attempt;
        now += Peer::RetryDelay(attempt);
        EXPECT_TRUE(peer.RetryDue(now)) << attempt;
    }
    // This failure reaches the limit. From here on no amount of waiting makes the peer due, as the
    // check an hour later shows.
    peer.ConnectionAttemptFailed(now);
    EXPECT_FALSE(peer.MayRetry());
    EXPECT_FALSE(peer.RetryDue(now + 1h));

    // Once it answers, a later outage starts the schedule afresh.
    peer.HandshakeSucceeded();
    EXPECT_EQ(peer.FailedConnectionAttempts, 0);
    // The last failure happened at this same instant, yet the peer is due at once, because with a
    // count of zero there is no wait.
    EXPECT_TRUE(peer.RetryDue(now));
}

// While nobody knows what a peer takes, each failed handshake makes the next
// dial offer the other method; once a handshake went through, that method stays.
TEST(PeerTest, FailedHandshakesSwitchTheOfferUntilOneGoesThrough) {
    constexpr auto anyRC4 = EncryptionTypes::RC4Full | EncryptionTypes::RC4Header;
    struct Case {
        const char* name;
        EncryptionTypes source;
        EncryptionTypes engine;
        bool offeredEncryption;
        bool switched;
        EncryptionTypes next;
    };
    // The third field is what the engine allows, and the next one tells whether the failed dial
    // had offered encryption. A switch needs the other method to be allowed by both the source and
    // the engine. The new offer is what they share of it: all methods against plain and RC4 full
    // leaves RC4 full. Without a switch the allowed set stays as it was.
    const Case cases[] = {
        {"plain hung up", EncryptionTypes::All, EncryptionTypes::All, false, true, anyRC4},
        {"key exchange broken off", EncryptionTypes::All, EncryptionTypes::All, true, true,
         EncryptionTypes::PlainText},
        {"engine allows only RC4 full", EncryptionTypes::All,
         EncryptionTypes::PlainText | EncryptionTypes::RC4Full, false, true, EncryptionTypes::RC4Full},
        {"engine allows no encryption", EncryptionTypes::All, EncryptionTypes::PlainText, false, false,
         EncryptionTypes::All},
        {"engine requires encryption", EncryptionTypes::All, anyRC4, true, false, EncryptionTypes::All},
        {"source allows only plain", EncryptionTypes::PlainText, EncryptionTypes::All, false, false,
         EncryptionTypes::PlainText},
    };
    for (const auto& c : cases) {
        // The third argument is what the source of the peer says it accepts, and it limits every
        // later switch.
        Peer peer("", Uri::Parse("tcp://127.0.0.6:6881"), c.source);
        EXPECT_EQ(peer.OfferOtherEncryption(c.offeredEncryption, c.engine), c.switched) << c.name;
        EXPECT_EQ(peer.AllowedEncryption, c.next) << c.name;
    }

    // Plain hung up, the key exchange broke off, plain hung up again: the
    // offers alternate.
    Peer flapping = Make("", "tcp://127.0.0.7:6881");
    EXPECT_TRUE(flapping.OfferOtherEncryption(false, EncryptionTypes::All));
    EXPECT_TRUE(flapping.OfferOtherEncryption(true, EncryptionTypes::All));
    EXPECT_EQ(flapping.AllowedEncryption, EncryptionTypes::PlainText);
    // The allowed set is down to plain text here, as in the last row of the table, but this time
    // the switch succeeds. The peer therefore has to remember what its source allowed apart from
    // the current offer; judged by the narrowed set alone, it could not switch back.
    EXPECT_TRUE(flapping.OfferOtherEncryption(false, EncryptionTypes::All));
    EXPECT_EQ(flapping.AllowedEncryption, anyRC4);
    // An encrypted handshake went through: the peer is dialled encrypted from
    // now on, whatever fails later.
    flapping.HandshakeSucceeded();
    // The same arguments switched the offer before the handshake succeeded. Now they return false
    // and leave the RC4 set in place.
    EXPECT_FALSE(flapping.OfferOtherEncryption(true, EncryptionTypes::All));
    EXPECT_EQ(flapping.AllowedEncryption, anyRC4);
}
