// Trackers over real sockets on loopback: the HTTP tracker against a small
// server whose answers the test writes (hostile ones included), the UDP
// tracker against a scripted one, and the tracker manager's failover across
// a refused port and an HTML page to a live tracker.
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/tracker/HTTPTracker.hpp"
#include "engine/client/tracker/TrackerManager.hpp"
#include "engine/client/tracker/UdpTracker.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"
#include "tests/engine/client/tracker/FakeUdpTracker.hpp"
#include "tests/engine/client/tracker/OpenTracker.hpp"
#include "tests/support/HttpFixtureServer.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace Kelvane;
using namespace std::chrono_literals;
using Client::Tracker::AnnounceRequest;
using Client::Tracker::AnnounceTicket;
using Client::Tracker::HTTPTracker;
using Client::Tracker::TorrentEvent;
using Client::Tracker::TrackerState;
using Testing::HttpFixtureServer;

// Runs whole announces over loopback sockets and checks both what the caller is told and the state
// the tracker is left in. Announce turns the event-driven call into a blocking one and reduces the
// result to an Outcome, while CompactPeers makes peer lists of a chosen size for the scripted
// answers. The single-tracker tests start a server, create a tracker from its URL, announce, and
// then read Status and FailureReason. The last test puts three trackers under one manager and uses
// the servers' request counts to show which of them were asked.
struct Outcome {
    bool Successful = false;
    std::size_t Peers = 0;
};

// Blocks until the tracker raises AnnounceComplete or 30 seconds pass. On a timeout it records a
// test failure and returns the default Outcome, unsuccessful with no peers, so the caller's own
// checks still run.
Outcome Announce(const std::shared_ptr<Client::Tracker::Tracker>& tracker,
                 const Platform::IPAddress& local = Platform::IPAddress::Any) {
    AnnounceRequest request;
    request.LocalAddress = local;
    // Twenty bytes of value 7, which appear as a run of %07 in the query that a later test reads.
    request.InfoHash = Common::InfoHash(std::vector<std::uint8_t>(20, 7));
    request.ClientPeerId = "-KV0600-000000000000";
    request.Port = 6881;
    request.ClientEvent = TorrentEvent::Started;
    // The promise and the flag are shared with the handler, so they stay alive if it is still
    // running or is called after this function has returned.
    auto result = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    // The handler is in place before the announce starts; subscribed afterwards, it could miss a
    // quick answer and leave the wait to run out.
    const auto token = tracker->AnnounceComplete.Subscribe(
        [result, once](const Client::Tracker::AnnounceResponseEventArgs& args) {
            // Setting a promise a second time throws, so the first event wins and later ones are
            // ignored.
            if (!once->exchange(true))
                result->set_value(Outcome{args.Successful(), args.Peers().size()});
        });
    tracker->Announce(request, std::make_shared<AnnounceTicket>());
    auto future = result->get_future();
    Outcome outcome;
    if (future.wait_for(30s) == std::future_status::ready)
        outcome = future.get();
    else
        ADD_FAILURE() << "no outcome";
    // The tracker may be announced to again, as the listen address test does, and should not keep
    // this call's handler.
    tracker->AnnounceComplete.Unsubscribe(token);
    return outcome;
}

// Builds count records of six bytes: address 10.x.y.z with the index in its lower three bytes,
// then port 0x1AE1 = 6881. Index 99999 is 0x01869F and gives 10.1.134.159. Addresses stay distinct
// up to 2^24 records.
std::string CompactPeers(int count) {
    std::string peers;
    peers.reserve(static_cast<std::size_t>(count) * 6);
    for (int i = 0; i < count; ++i) {
        const char record[] = {
            10,   static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i),
            0x1A, static_cast<char>(0xE1)};
        // The length must be given: the records hold zero bytes and have no terminator.
        peers.append(record, 6);
    }
    return peers;
}

TEST(HTTPTrackerIntegrationTest, HostileAnswersEndInAClearStatus) {
    struct Case {
        const char* Name;
        HttpFixtureServer::Reply Reply;
        bool Successful;
        TrackerState Status;
        std::string Reason;
        // An upper limit on the peers for every case, and the exact number where the announce is
        // to succeed.
        std::size_t MaxPeers;
    };
    const std::string invalid = "The tracker returned an invalid or incomplete response";
    // The string length declared in the body, 10485760, is 10 * 1024 * 1024, the same number that
    // is given to FillerBytes.
    HttpFixtureServer::Reply huge;
    huge.Body = "d5:peers10485760:";
    huge.FillerBytes = 10 * 1024 * 1024;
    // 100000 records of 6 bytes are 600000 bytes, the length written by hand in front of this list
    // below; the two must change together.
    const std::string many = CompactPeers(100000);
    // Three cases are less plain than the rest. Thirteen bytes of peers are two whole records and
    // a stray byte, and the two are still used. A failure reason fails the announce but leaves the
    // state Ok, since the tracker did answer properly. A 404 with a readable dictionary counts as
    // success, so the body decides and not the HTTP status.
    Case cases[] = {
        {"bencoded garbage",
         {200, "OK", {}, "d5:peersi12", 0, false, {}},
         false,
         TrackerState::InvalidResponse,
         invalid,
         0},
        {"an HTML page",
         {200, "OK", {}, "<html><body>Tracker</body></html>", 0, false, {}},
         false,
         TrackerState::InvalidResponse,
         invalid,
         0},
        {"a peers string of 13 bytes",
         {200, "OK", {}, "d8:intervali900e5:peers13:" + CompactPeers(2) + "x" + "e", 0, false, {}},
         true,
         TrackerState::Ok,
         "",
         2},
        {"100,000 peers",
         {200, "OK", {}, "d8:intervali900e5:peers600000:" + many + "e", 0, false, {}},
         true,
         TrackerState::Ok,
         "",
         HTTPTracker::MaxPeers},
        {"a 10 MiB body", huge, false, TrackerState::InvalidResponse, invalid, 0},
        {"a failure reason",
         {200, "OK", {}, "d14:failure reason12:unregisterede", 0, false, {}},
         false,
         TrackerState::Ok,
         "unregistered",
         0},
        {"a 404 with a dictionary",
         {404, "Not Found", {}, "d8:intervali900e5:peers0:e", 0, false, {}},
         true,
         TrackerState::Ok,
         "",
         0},
    };
    for (auto& c : cases) {
        // A new server and tracker for each case, so that no status or reason is carried over from
        // the one before.
        HttpFixtureServer server([&](const HttpFixtureServer::Request&) { return c.Reply; });
        auto tracker = HTTPTracker::Create(Platform::Uri::Parse(server.Url("/announce")));
        const auto outcome = Announce(tracker);
        EXPECT_EQ(outcome.Successful, c.Successful) << c.Name;
        EXPECT_EQ(tracker->Status(), c.Status) << c.Name;
        EXPECT_EQ(tracker->FailureReason(), c.Reason) << c.Name;
        EXPECT_LE(outcome.Peers, c.MaxPeers) << c.Name;
        if (c.Successful) {
            EXPECT_EQ(outcome.Peers, c.MaxPeers) << c.Name;
        }
    }
}

TEST(HTTPTrackerIntegrationTest, TheRequestIsAGetWithTheEncodedQuery) {
    HttpFixtureServer server([](const HttpFixtureServer::Request&) {
        return HttpFixtureServer::Reply{200, "OK", {}, "d8:intervali1800e5:peers0:e", 0, false, {}};
    });
    auto tracker = HTTPTracker::Create(Platform::Uri::Parse(server.Url("/announce?passkey=abc")));
    EXPECT_TRUE(Announce(tracker).Successful);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // GET goes to the announce path with the passkey still first.
    EXPECT_EQ(requests[0].Target.rfind("/announce?passkey=abc&info_hash=%07%07%07", 0), 0u)
        << requests[0].Target;
    EXPECT_NE(requests[0].Target.find("&event=started"), std::string::npos);
    EXPECT_EQ(requests[0].Header("User-Agent").substr(0, 3), "-KV");
}

// The tracker lists the engine at the address its announce came from: with a
// listen address set, the announce must leave from that address, not from
// whichever the system picks for the route.
TEST(HTTPTrackerIntegrationTest, TheAnnounceLeavesFromTheListenAddress) {
    HttpFixtureServer server(
        [](const HttpFixtureServer::Request&) {
            return HttpFixtureServer::Reply{200, "OK", {}, "d8:intervali1800e5:peers0:e", 0, false, {}};
        },
        "127.0.0.1");
    auto tracker = HTTPTracker::Create(Platform::Uri::Parse(server.Url("/announce")));
    EXPECT_TRUE(Announce(tracker, Platform::IPAddress::Parse("127.0.87.7")).Successful);
    // The same tracker announces again with the default Any, which also shows that the earlier
    // local address does not stick to it.
    EXPECT_TRUE(Announce(tracker).Successful);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].From, "127.0.87.7");
    EXPECT_EQ(requests[1].From, "127.0.0.1"); // no listen address: the route's
}

TEST(HTTPTrackerIntegrationTest, AnUnreachableTrackerIsOffline) {
    // The port is free again once FreePort returns, so with no listener on it the connection is
    // refused, which ends as Offline and not as InvalidResponse.
    const int port = Testing::OpenTracker::FreePort();
    auto tracker =
        HTTPTracker::Create(Platform::Uri::Parse("http://127.0.0.1:" + std::to_string(port) + "/announce"));
    EXPECT_FALSE(Announce(tracker).Successful);
    EXPECT_EQ(tracker->Status(), TrackerState::Offline);
    EXPECT_EQ(tracker->FailureReason(), "The tracker could not be contacted");
}

TEST(UdpTrackerIntegrationTest, ASevenByteAnswerIsDroppedAndTheRequestTimesOut) {
    Testing::FakeUdpTracker server("127.0.0.1", "127.0.0.3");
    // Every datagram is answered with seven zero bytes. A UDP tracker answer starts with a
    // four-byte action and a four-byte transaction id, so seven cannot hold even those.
    server.SetScript([](const std::vector<std::uint8_t>&) {
        return std::vector<Testing::FakeUdpTracker::Reply>{{std::vector<std::uint8_t>(7, 0)}};
    });
    auto tracker = Client::Tracker::UdpTracker::Create(Platform::Uri::Parse(server.Url()));
    // A short retry delay lets the tracker use up its attempts well inside the 30 seconds that
    // Announce waits.
    tracker->SetRetryDelay(20ms);
    EXPECT_FALSE(Announce(tracker).Successful);
    EXPECT_EQ(tracker->Status(), TrackerState::Offline);
    EXPECT_EQ(tracker->FailureReason(), "Tracker did not respond to the connect requests");
    // The connect request went out three times and no announce followed, since no connection id
    // was ever received.
    EXPECT_EQ(server.Datagrams().size(), 3u);
}

// A refused port and a page of HTML ahead of a live tracker: each dead one is
// tried once, the live one gives the peers, the HTML one is an invalid response.
TEST(TrackerManagerIntegrationTest, FailoverPassesTheDeadTrackersOnceToTheLiveOne) {
    Testing::Engine::EngineFixture fixture;
    HttpFixtureServer html([](const HttpFixtureServer::Request&) {
        return HttpFixtureServer::Reply{
            200, "OK", {{"Content-Type", "text/html"}}, "<html>It works!</html>", 0, false, {}};
    });
    HttpFixtureServer live([](const HttpFixtureServer::Request&) {
        return HttpFixtureServer::Reply{200, "OK",  {}, "d8:intervali1800e5:peers12:" + CompactPeers(2) + "e",
                                        0,   false, {}};
    });
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(Testing::OpenTracker::FreePort()) + "/announce";
    Common::RawTrackerTierList tiers;
    // Each URL gets a tier of its own, so the failover tested here runs from tier to tier, in this
    // order.
    for (const auto& url : {refused, html.Url("/announce"), live.Url("/announce")}) {
        Common::RawTrackerTier tier;
        tier.Add(url);
        tiers.Add(tier);
    }
    auto owner = fixture.Registered();
    auto trackers = Client::Tracker::TrackerManager::Create(owner, owner->InfoHash(), tiers);
    ASSERT_EQ(trackers->Trackers().size(), 3u);
    // The wait covers the whole failover, so the three states below are final when they are read.
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(30s));
    EXPECT_EQ(trackers->Trackers()[0]->Status(), TrackerState::Offline);
    EXPECT_EQ(trackers->Trackers()[1]->Status(), TrackerState::InvalidResponse);
    EXPECT_EQ(trackers->Trackers()[2]->Status(), TrackerState::Ok);
    // The tracker that answered becomes the primary one, which is why the second announce below
    // starts there.
    EXPECT_EQ(trackers->PrimaryTracker(), trackers->Trackers()[2]);
    EXPECT_EQ(html.Requests().size(), 1u);
    EXPECT_EQ(live.Requests().size(), 1u);
    // The two records of the live answer have reached the torrent's own peer list. The list is
    // read through OnLoop, not directly from the test's thread.
    EXPECT_EQ(Testing::Engine::OnLoop([&] { return owner->Peers().AvailablePeers.size(); }), 2u);

    // The next announce goes to the live tracker alone.
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(30s));
    EXPECT_EQ(html.Requests().size(), 1u);
    EXPECT_EQ(live.Requests().size(), 2u);
}

} // namespace
