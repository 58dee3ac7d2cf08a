// The UDP tracker protocol: the messages byte for byte, then a UdpTracker
// against a scripted tracker on loopback (connect and announce, the
// connection id's renewal, error answers, repeats, and answers that must be
// dropped).
#include "engine/client/tracker/UdpTracker.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/tracker/AnnounceMessage.hpp"
#include "engine/client/tracker/AnnounceResponseMessage.hpp"
#include "engine/client/tracker/ConnectMessage.hpp"
#include "engine/client/tracker/ConnectResponseMessage.hpp"
#include "engine/client/tracker/ErrorMessage.hpp"
#include "engine/client/tracker/ScrapeMessage.hpp"
#include "engine/client/tracker/ScrapeResponseMessage.hpp"
#include "engine/client/tracker/UdpTrackerSocket.hpp"
#include "engine/common/Exceptions.hpp"
#include "tests/engine/client/tracker/FakeUdpTracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace Kelvane;
using namespace std::chrono_literals;
using namespace Client::Messages::UdpTracker;
using Client::Tracker::AnnounceRequest;
using Client::Tracker::AnnounceTicket;
using Client::Tracker::TorrentEvent;
using Client::Tracker::TrackerState;
using Client::Tracker::UdpTracker;
using Testing::FakeUdpTracker;

// The buffer has exactly ByteLength() bytes and the message must report writing that many, so a
// length that disagrees with the encoder shows up in each test using this helper.
template <typename M> std::vector<std::uint8_t> Encode(const M& message) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(message.ByteLength()));
    EXPECT_EQ(message.Encode(bytes, 0), message.ByteLength());
    return bytes;
}

// The three counters differ, so two swapped fields cannot pass unnoticed. The peer id has the 20
// characters the protocol reserves for it.
AnnounceRequest Request(TorrentEvent clientEvent = TorrentEvent::Started) {
    AnnounceRequest request;
    request.BytesDownloaded = 10;
    request.BytesLeft = 20;
    request.BytesUploaded = 30;
    request.ClientEvent = clientEvent;
    request.InfoHash = Common::InfoHash(std::vector<std::uint8_t>(20, 0xAB));
    request.ClientPeerId = "-KV0600-123456781234";
    request.Port = 6881;
    return request;
}

// Sixteen bytes, big-endian: eight of the protocol's fixed number, four of action 0, four of the
// transaction id.
TEST(UdpTrackerMessageTest, ConnectRequestIsTheMagicNumberActionAndTransaction) {
    const auto bytes = Encode(ConnectMessage(0x01020304));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80, 0, 0, 0, 0, 1,
                                                2, 3, 4}));
}

// The protocol's numbers are checked against the enumerators by name, so reordering the enum
// without adjusting the mapping fails here.
TEST(UdpTrackerMessageTest, AnnounceCarriesTheProtocolsEventNumbers) {
    const std::pair<TorrentEvent, std::int32_t> cases[] = {{TorrentEvent::None, 0},
                                                           {TorrentEvent::Completed, 1},
                                                           {TorrentEvent::Started, 2},
                                                           {TorrentEvent::Stopped, 3}};
    for (const auto& [event, number] : cases) {
        // The offsets below follow from the field sizes: connection id at 0, action at 8,
        // transaction at 12, info hash at 16, peer id at 36, three 8-byte counters from 56, event
        // at 80, address at 84, key at 88, wanted peers at 92 and port at 96, which makes 98
        // bytes.
        const auto bytes = Encode(AnnounceMessage(7, 0x1122334455667788LL, Request(event), 99));
        ASSERT_EQ(bytes.size(), 98u);
        EXPECT_EQ(FakeUdpTracker::Int32(bytes, 80), number);
        EXPECT_EQ(FakeUdpTracker::Int64(bytes, 0), 0x1122334455667788LL);
        EXPECT_EQ(FakeUdpTracker::Int32(bytes, 8), 1);
        EXPECT_EQ(FakeUdpTracker::Int32(bytes, 12), 7);
        EXPECT_EQ(bytes[16], 0xAB);
        EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 56), "-KV0600-123456781234");
        EXPECT_EQ(FakeUdpTracker::Int64(bytes, 56), 10);
        EXPECT_EQ(FakeUdpTracker::Int64(bytes, 64), 20);
        EXPECT_EQ(FakeUdpTracker::Int64(bytes, 72), 30);
        EXPECT_EQ(FakeUdpTracker::Int32(bytes, 84), 0);  // no address: the tracker takes the sender's
        EXPECT_EQ(FakeUdpTracker::Int32(bytes, 92), -1); // as many peers as it likes
        // The port is two bytes, high byte first: 6881 is 0x1AE1, so 0x1A comes before 0xE1.
        EXPECT_EQ(bytes[96] << 8 | bytes[97], 6881);
        // Decoding the same bytes checks the reading side too. Event() gives the number on the
        // wire, not the enumerator.
        AnnounceMessage decoded;
        decoded.Decode(bytes, 0, 98);
        EXPECT_EQ(decoded.Event(), number);
        EXPECT_EQ(decoded.Key(), 99);
    }
}

TEST(UdpTrackerMessageTest, ResponsesDecodeByAction) {
    // Answers begin with action and transaction id, without the connection id that leads a request
    // after the connect. With the 8-byte id as body, a connect answer is 16 bytes.
    std::vector<std::uint8_t> connect;
    FakeUdpTracker::Put32(connect, 0);
    FakeUdpTracker::Put32(connect, 5);
    FakeUdpTracker::Put64(connect, 42);
    // The direction has to be passed in, because a request and its answer share an action number:
    // 0 is both the connect and its reply.
    auto message = UdpTrackerMessage::DecodeMessage(connect, 0, 16, MessageType::Response);
    auto connected = std::dynamic_pointer_cast<ConnectResponseMessage>(message);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->TransactionId(), 5);
    EXPECT_EQ(connected->ConnectionId(), 42);

    // 20 bytes of header and 15 more: two peers, the last 3 bytes ignored.
    std::vector<std::uint8_t> announce;
    // In order: action, transaction id, interval, leechers, seeders. Peers follow as 4 address
    // bytes and 2 port bytes each, so 15 bytes hold two whole entries, and 0x1AE1 is port 6881.
    FakeUdpTracker::Put32(announce, 1);
    FakeUdpTracker::Put32(announce, 6);
    FakeUdpTracker::Put32(announce, 1800);
    FakeUdpTracker::Put32(announce, 2);
    FakeUdpTracker::Put32(announce, 1);
    const std::uint8_t peers[] = {127, 0, 0, 2, 0x1A, 0xE1, 127, 0, 0, 3, 0x1A, 0xE2, 9, 9, 9};
    announce.insert(announce.end(), std::begin(peers), std::end(peers));
    auto answered = std::dynamic_pointer_cast<AnnounceResponseMessage>(UdpTrackerMessage::DecodeMessage(
        announce, 0, static_cast<int>(announce.size()), MessageType::Response));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->Interval(), 1800);
    ASSERT_EQ(answered->Peers().size(), 2u);
    EXPECT_EQ(answered->Peers()[0]->ConnectionUri.ToString(), "tcp://127.0.0.2:6881/");
    EXPECT_EQ(answered->Peers()[1]->ConnectionUri.ToString(), "tcp://127.0.0.3:6882/");

    std::vector<std::uint8_t> error;
    // The text is whatever follows the 8-byte header. It has no length field or terminator, so the
    // datagram's size decides where "nope" ends.
    FakeUdpTracker::Put32(error, 3);
    FakeUdpTracker::Put32(error, 8);
    error.insert(error.end(), {'n', 'o', 'p', 'e'});
    auto refused = std::dynamic_pointer_cast<ErrorMessage>(
        UdpTrackerMessage::DecodeMessage(error, 0, static_cast<int>(error.size()), MessageType::Response));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Error(), "nope");

    // A connect answer cut short decodes as the "couldn't decode" error.
    auto shortOne = std::dynamic_pointer_cast<ErrorMessage>(
        UdpTrackerMessage::DecodeMessage(connect, 0, 12, MessageType::Response));
    ASSERT_TRUE(shortOne);
    // The cut answer still held transaction id 5, but the error stands with 0, so it cannot be
    // matched to a request by its id.
    EXPECT_EQ(shortOne->TransactionId(), 0);
    EXPECT_EQ(shortOne->Error(), "Couldn't decode the tracker response");

    std::vector<std::uint8_t> unknown;
    FakeUdpTracker::Put32(unknown, 7);
    FakeUdpTracker::Put32(unknown, 0);
    // An action without a known answer throws, whereas the short answer above decoded to an
    // ErrorMessage. The catch is written out so that the text can be compared as well.
    try {
        UdpTrackerMessage::DecodeMessage(unknown, 0, 8, MessageType::Response);
        FAIL() << "action 7 was accepted";
    } catch (const Common::ProtocolException& e) {
        EXPECT_STREQ(e.what(), "Invalid udp message received: 0");
    }
}

// The two hashes are filled with different bytes, so their order is tested along with their
// content. The number of hashes is not passed to Decode; it has to come from the length.
TEST(UdpTrackerMessageTest, ScrapesRoundTrip) {
    ScrapeMessage::Hash first{};
    first.fill(1);
    ScrapeMessage::Hash second{};
    second.fill(2);
    const auto request = Encode(ScrapeMessage(3, 77, {first, second}));
    ScrapeMessage decoded;
    decoded.Decode(request, 0, static_cast<int>(request.size()));
    EXPECT_EQ(decoded.ConnectionId(), 77);
    EXPECT_EQ(decoded.InfoHashes(), (std::vector<ScrapeMessage::Hash>{first, second}));

    // Seeds is the first number of the triple and Leeches the third, so 5 and 7 would be mixed up
    // if the middle value were skipped or moved.
    const auto answer = Encode(ScrapeResponseMessage(3, {{5, 6, 7}}));
    ScrapeResponseMessage scrapes;
    scrapes.Decode(answer, 0, static_cast<int>(answer.size()));
    ASSERT_EQ(scrapes.Scrapes().size(), 1u);
    EXPECT_EQ(scrapes.Scrapes()[0].Seeds, 5);
    EXPECT_EQ(scrapes.Scrapes()[0].Leeches, 7);
}

// ---- The tracker against a scripted one ----------------------------------------

struct Outcome {
    // The defaults stand for a failed announce without peers, which is what Announce hands back
    // when its time limit runs out.
    bool Successful = false;
    std::vector<std::shared_ptr<Client::Peer>> Peers;
};

class UdpTrackerTest : public ::testing::Test {
protected:
    FakeUdpTracker Server;
    std::atomic<std::int64_t> Offset{0}; // seconds added to the tracker's clock

    // The default delay of 2 s is long compared with an answer over loopback, so no repeat should
    // slip into the action lists the tests compare exactly. A test of the repeats passes a short
    // one.
    std::shared_ptr<UdpTracker> MakeTracker(std::chrono::milliseconds retryDelay = 2s) {
        auto tracker = UdpTracker::Create(Platform::Uri::Parse(Server.Url()));
        tracker->SetRetryDelay(retryDelay);
        // The offset moves the tracker's time forward without a sleep. The lambda holds the
        // fixture's this, so the tracker must not ask for the time once the fixture is gone.
        tracker->SetClock(
            [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(Offset.load()); });
        return tracker;
    }

    // Turns the completion event into a return value. It subscribes before announcing, so even an
    // immediate answer is caught, and waits up to the limit.
    static Outcome Announce(const std::shared_ptr<UdpTracker>& tracker,
                            TorrentEvent clientEvent = TorrentEvent::Started,
                            std::chrono::seconds limit = 20s) {
        // Shared with the handler, because after a timeout this function returns while a late
        // completion may still be using the promise.
        auto promise = std::make_shared<std::promise<Outcome>>();
        // A promise accepts one value and throws on a second, so only the first completion gets
        // past the exchange.
        auto once = std::make_shared<std::atomic<bool>>(false);
        const auto token = tracker->AnnounceComplete.Subscribe(
            [promise, once](const Client::Tracker::AnnounceResponseEventArgs& args) {
                if (!once->exchange(true))
                    promise->set_value(Outcome{args.Successful(), args.Peers()});
            });
        tracker->Announce(Request(clientEvent), std::make_shared<AnnounceTicket>());
        auto future = promise->get_future();
        Outcome outcome;
        // On a timeout the default outcome stays in place: the test is marked as failed, and the
        // caller still gets an unsuccessful result to go on with.
        if (future.wait_for(limit) == std::future_status::ready)
            outcome = future.get();
        else
            ADD_FAILURE() << "no outcome within the limit";
        // Several tests announce repeatedly on one tracker; without this, each later completion
        // would also run the handlers of the earlier calls.
        tracker->AnnounceComplete.Unsubscribe(token);
        return outcome;
    }

    // Answers connects with the given ids in turn and announces with peers.
    void ScriptTracker(std::vector<std::int64_t> ids, std::int32_t interval = 1800) {
        // The counter sits behind a shared pointer, so copies of the script share it and the
        // lambda can advance it without being mutable.
        auto next = std::make_shared<std::size_t>(0);
        Server.SetScript([ids, next, interval](const std::vector<std::uint8_t>& datagram) {
            std::vector<FakeUdpTracker::Reply> replies;
            // Connect and announce requests both carry 8 bytes before the action, so one offset
            // serves for both.
            const auto action = FakeUdpTracker::Int32(datagram, 8);
            // The index stops at the last id: with {111, 222} the first connect gets 111, and the
            // second and later ones get 222. The list must not be empty, as size() - 1 would wrap
            // round and the index would run past the end.
            if (action == 0)
                replies.push_back(
                    {FakeUdpTracker::ConnectAnswer(datagram, ids[std::min(*next, ids.size() - 1)])});
            if (action == 0)
                ++*next;
            // The addresses are plain integers with the first octet highest: 0x7F000002 is
            // 127.0.0.2.
            if (action == 1)
                replies.push_back({FakeUdpTracker::AnnounceAnswer(datagram, interval,
                                                                  {{0x7F000002, 6881}, {0x7F000003, 6882}})});
            return replies;
        });
    }

    // Gives the conversation as the tracker saw it, repeats included: 0 for a connect, 1 for an
    // announce. The tests compare the whole list, so an extra datagram fails them as much as a
    // missing one.
    std::vector<std::int32_t> Actions() {
        std::vector<std::int32_t> actions;
        for (const auto& datagram : Server.Datagrams())
            actions.push_back(FakeUdpTracker::Int32(datagram.Bytes, 8));
        return actions;
    }
};

TEST_F(UdpTrackerTest, ConnectsAnnouncesAndReportsThePeers) {
    ScriptTracker({1234}, 20);
    auto tracker = MakeTracker();
    const auto outcome = Announce(tracker);
    EXPECT_TRUE(outcome.Successful);
    ASSERT_EQ(outcome.Peers.size(), 2u);
    EXPECT_EQ(outcome.Peers[0]->ConnectionUri.ToString(), "tcp://127.0.0.2:6881/");
    EXPECT_EQ(tracker->Status(), TrackerState::Ok);
    EXPECT_EQ(tracker->ConnectionId(), 1234);
    // The script names no counts; 3 and 4 are what the fake's announce answer carries. Being
    // different, they would reveal swapped leechers and seeders.
    EXPECT_EQ(tracker->Incomplete(), 3);
    EXPECT_EQ(tracker->Complete(), 4);
    EXPECT_TRUE(tracker->LastUpdated().has_value());
    // An interval of 20 s counts as 60 s.
    EXPECT_EQ(tracker->MinUpdateInterval(), 60s);
    EXPECT_EQ(Actions(), (std::vector<std::int32_t>{0, 1}));
    const auto datagrams = Server.Datagrams();
    EXPECT_EQ(FakeUdpTracker::Int64(datagrams[1].Bytes, 0), 1234); // the announce carries the id
    // Each request has a transaction id of its own, so a late connect answer cannot pass for the
    // answer to the announce.
    EXPECT_NE(FakeUdpTracker::Int32(datagrams[0].Bytes, 12), FakeUdpTracker::Int32(datagrams[1].Bytes, 12));
}

// The first two announces share id 111 and need one connect between them. With the clock 121 s
// ahead the id is too old, so a second connect fetches 222 and the last announce carries it.
TEST_F(UdpTrackerTest, TheConnectionIdIsRenewedOnceOlderThanAMinute) {
    ScriptTracker({111, 222});
    auto tracker = MakeTracker();
    ASSERT_TRUE(Announce(tracker).Successful);
    ASSERT_TRUE(Announce(tracker, TorrentEvent::None).Successful); // still fresh: no connect
    EXPECT_EQ(Actions(), (std::vector<std::int32_t>{0, 1, 1}));

    Offset.store(121); // the next announce, more than two minutes after the first
    ASSERT_TRUE(Announce(tracker, TorrentEvent::None).Successful);
    EXPECT_EQ(Actions(), (std::vector<std::int32_t>{0, 1, 1, 0, 1}));
    EXPECT_EQ(tracker->ConnectionId(), 222);
    EXPECT_EQ(FakeUdpTracker::Int64(Server.Datagrams().back().Bytes, 0), 222);
}

TEST_F(UdpTrackerTest, AnErrorAnswerIsTheStatusAndTheIdIsRenewed) {
    // exchange(false) yields true once, so only the first announce is refused and later ones get a
    // proper answer with no peers.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    Server.SetScript([refuse](const std::vector<std::uint8_t>& datagram) {
        std::vector<FakeUdpTracker::Reply> replies;
        if (FakeUdpTracker::Int32(datagram, 8) == 0)
            replies.push_back({FakeUdpTracker::ConnectAnswer(datagram, 5)});
        else if (refuse->exchange(false))
            replies.push_back({FakeUdpTracker::ErrorAnswer(datagram, "torrent not registered")});
        else
            replies.push_back({FakeUdpTracker::AnnounceAnswer(datagram, 1800, {})});
        return replies;
    });
    auto tracker = MakeTracker();
    EXPECT_FALSE(Announce(tracker).Successful);
    // A refusal is still an answer, so the state is InvalidResponse and not the Offline of a
    // silent tracker, and the tracker's own text becomes the reason.
    EXPECT_EQ(tracker->Status(), TrackerState::InvalidResponse);
    EXPECT_EQ(tracker->FailureReason(), "torrent not registered");
    EXPECT_TRUE(Announce(tracker).Successful);
    // The second 0 is the point: the id was only moments old, yet after the error it was given up
    // and the next announce connected again. The refused announce was not repeated either.
    EXPECT_EQ(Actions(), (std::vector<std::int32_t>{0, 1, 0, 1}));
    EXPECT_EQ(tracker->Status(), TrackerState::Ok);
}

TEST_F(UdpTrackerTest, AnUnansweredRequestIsSentThreeTimesThenFails) {
    // No script is set, so the server records the datagrams and answers none. The wait doubles
    // each time, and the failure comes after about 210 ms, far inside the limit of Announce.
    auto tracker = MakeTracker(30ms); // waits of 30, 60 and 120 ms
    const auto outcome = Announce(tracker);
    EXPECT_FALSE(outcome.Successful);
    EXPECT_EQ(Server.Datagrams().size(), 3u);
    // All three are connects: without a connection id the announce itself is not sent.
    EXPECT_EQ(Actions(), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(tracker->FailureReason(), "Tracker did not respond to the connect requests");
    EXPECT_EQ(tracker->Status(), TrackerState::Offline);
}

TEST_F(UdpTrackerTest, ShortAnswersAndAnswersFromStrangersAreDropped) {
    // Before each good answer: 7 bytes, a connect answer with another
    // transaction id, and the right answer from another address.
    Server.SetScript([](const std::vector<std::uint8_t>& datagram) {
        const bool connect = FakeUdpTracker::Int32(datagram, 8) == 0;
        auto good = connect ? FakeUdpTracker::ConnectAnswer(datagram, 9)
                            : FakeUdpTracker::AnnounceAnswer(datagram, 1800, {{0x7F000002, 6881}});
        // Bytes 4 to 7 of an answer are the transaction id. Flipping all bits of the last one
        // gives an id sure to differ from the one asked for.
        auto otherId = good;
        otherId[7] ^= 0xFF;
        std::vector<FakeUdpTracker::Reply> replies;
        // Seven bytes end inside the transaction id, so such an answer cannot even be matched to a
        // request.
        replies.push_back({std::vector<std::uint8_t>(good.begin(), good.begin() + 7)});
        replies.push_back({otherId});
        replies.push_back({good, true});
        auto truncated = good;
        // One byte below the least size of each answer, 16 for a connect and 20 for an announce.
        // Address and id are right, so only the length can get it dropped. If it were taken, the
        // request would end in an error before the good answer arrives.
        truncated.resize(connect ? 15 : 19);
        replies.push_back({truncated});
        replies.push_back({good});
        return replies;
    });
    auto tracker = MakeTracker();
    const auto outcome = Announce(tracker);
    EXPECT_TRUE(outcome.Successful);
    EXPECT_EQ(outcome.Peers.size(), 1u);
    EXPECT_EQ(tracker->ConnectionId(), 9);
    EXPECT_EQ(Actions(), (std::vector<std::int32_t>{0, 1})); // nothing was repeated
}

TEST_F(UdpTrackerTest, TrackersShareOneSocket) {
    ScriptTracker({1});
    // A second fake tracker on its own loopback address, so that the two trackers talk to
    // different servers.
    FakeUdpTracker other("127.0.0.4", "127.0.0.5");
    other.SetScript([](const std::vector<std::uint8_t>& datagram) {
        const bool connect = FakeUdpTracker::Int32(datagram, 8) == 0;
        return std::vector<FakeUdpTracker::Reply>{{connect
                                                       ? FakeUdpTracker::ConnectAnswer(datagram, 2)
                                                       : FakeUdpTracker::AnnounceAnswer(datagram, 1800, {})}};
    });
    auto first = MakeTracker();
    auto second = UdpTracker::Create(Platform::Uri::Parse(other.Url("127.0.0.4")));
    EXPECT_TRUE(Announce(first).Successful);
    EXPECT_TRUE(Announce(second).Successful);
    // Counted while both trackers are still alive, after each has completed an announce.
    EXPECT_EQ(Client::Tracker::UdpTrackerSocket::OpenSockets(), 1);
    ASSERT_FALSE(Server.Datagrams().empty());
    ASSERT_FALSE(other.Datagrams().empty());
    // The servers see the same source port, which backs up the count from the outside. Both values
    // are in network byte order, which does not matter for equality.
    EXPECT_EQ(Server.Datagrams()[0].From.sin_port, other.Datagrams()[0].From.sin_port);
}

// The missing port is refused at creation, before any announce. The same host with :80 is
// accepted, even without a path.
TEST(UdpTrackerCreateTest, RefusesAddressesWithoutAPort) {
    EXPECT_THROW(UdpTracker::Create(Platform::Uri::Parse("udp://tracker.test/announce")),
                 Platform::ArgumentException);
    EXPECT_EQ(UdpTracker::Create(Platform::Uri::Parse("udp://tracker.test:80"))->ToString(), "udptracker:0");
}

} // namespace
