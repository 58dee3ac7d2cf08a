// The tracker manager over scripted tracker kinds: the list it builds from
// the tiers, failover once round the list, the extra announces of a start,
// what an announce tells the tracker, and the schedule of the next one.
#include "engine/client/tracker/TrackerManager.hpp"

#include "engine/client/EngineSettings.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/tracker/TrackerPeersAddedEventArgs.hpp"
#include "engine/client/tracker/TrackerRegistry.hpp"
#include "engine/common/BitField.hpp"
#include "platform/Task.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing::Engine;
using Client::Tracker::AnnounceRequest;
using Client::Tracker::AnnounceTicket;
using Client::Tracker::TorrentEvent;
using Client::Tracker::TrackerManager;
using Client::Tracker::TrackerState;

// "script://NAME/": a tracker whose host says how it answers: names starting
// with "ok" succeed with one peer of their own, the rest fail. Every
// announce is logged, in order, and answered from the worker pool.
class ScriptedTracker final : public Client::Tracker::Tracker {
public:
    // Holds the request by value, so a test can read what was asked long after the announce has
    // finished.
    struct Call {
        std::string Host;
        AnnounceRequest Request;
    };

    // Has the shape the registry takes for a scheme. The constructor is private, so the object is
    // made with new here, as make_shared could not reach it.
    static std::shared_ptr<Client::Tracker::Tracker> Create(const Platform::Uri& uri) {
        return std::shared_ptr<ScriptedTracker>(new ScriptedTracker(uri));
    }

    // Logs on the calling thread before the task is queued, so the log keeps the order of the
    // announces even if the pool runs the answers in another order.
    void Announce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) override {
        Record(Call{Uri().Host(), request});
        // The captured pointer keeps the tracker alive until the task has run, even if its manager
        // is dropped in the meantime.
        auto self = std::static_pointer_cast<ScriptedTracker>(shared_from_this());
        Platform::RunTask([self, ticket] {
            // Searching from position 0 only makes this a prefix test: "ok3" matches, "dead1" and
            // "lone" do not.
            const bool ok = self->Uri().Host().rfind("ok", 0) == 0;
            if (!ok) {
                // The status is set before the completion is raised, so whoever handles the
                // completion already sees the new state. The success path keeps the same order.
                self->SetStatus(TrackerState::Offline);
                self->RaiseAnnounceComplete(ticket, false);
                return;
            }
            self->SetStatus(TrackerState::Ok);
            self->SetLastUpdated(std::chrono::system_clock::now());
            self->RaiseAnnounceComplete(
                ticket, true,
                {std::make_shared<Client::Peer>(
                    "", Platform::Uri::Parse("tcp://127.0.0.9:" + std::to_string(self->Uri().Port())))});
        });
    }

    static void Record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy taken under the lock. Callers can loop over it while pool threads go on
    // announcing, but two calls may give two different snapshots.
    static std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The log outlives a single announce, so a test clears it between phases to count only what
    // follows.
    static void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    explicit ScriptedTracker(const Platform::Uri& uri) : Tracker(uri) {}
    // Static because the managers create the trackers through the registry and the tests hold no
    // pointer to the scripted type; the log has to be reachable without one.
    static inline std::mutex mutex_;
    static inline std::vector<Call> calls_;
};

// Each inner list becomes one tier, order kept. URLs are passed on unchecked, so unusable ones
// reach the manager, which is what the list test needs.
Common::RawTrackerTierList Tiers(const std::vector<std::vector<std::string>>& urls) {
    Common::RawTrackerTierList tiers;
    for (const auto& list : urls) {
        Common::RawTrackerTier tier;
        for (const auto& url : list)
            tier.Add(url);
        tiers.Add(tier);
    }
    return tiers;
}

std::vector<std::string> Hosts() {
    std::vector<std::string> hosts;
    for (const auto& call : ScriptedTracker::Calls())
        hosts.push_back(call.Host);
    return hosts;
}

class TrackerManagerTest : public ::testing::Test {
protected:
    // The fixture is constructed anew for each test, but the scheme is registered once per
    // process. The shared log is emptied every time, so a test starts without its predecessor's
    // calls.
    TrackerManagerTest() {
        static std::once_flag registered;
        std::call_once(registered,
                       [] { Client::Tracker::TrackerRegistry::Register("script", ScriptedTracker::Create); });
        ScriptedTracker::Clear();
    }

    EngineFixture Fixture;

    // The torrent goes back through owner so that the test holds it while the manager is in use,
    // and can build further managers on it. It comes from Fixture.Registered(), unlike the torrent
    // without an engine made by Fixture.Manager().
    std::shared_ptr<TrackerManager> Registered(const std::vector<std::vector<std::string>>& urls,
                                               std::shared_ptr<Client::TorrentManager>& owner) {
        owner = Fixture.Registered();
        return TrackerManager::Create(owner, owner->InfoHash(), Tiers(urls));
    }
};

// Three of five URLs survive. The whole second tier drops out and leaves no gap, so the third
// tier's "d" lands at index 2.
TEST_F(TrackerManagerTest, TheListHoldsEveryTierInOrderWithoutUnusableUrls) {
    std::shared_ptr<Client::TorrentManager> owner;
    auto trackers = Registered(
        {{"script://a:1/", "udp://b.test:80/announce"}, {"gopher://c/", "not a url"}, {"script://d:2/"}},
        owner);
    ASSERT_EQ(trackers->Trackers().size(), 3u);
    EXPECT_EQ(trackers->Trackers()[0]->Uri().Host(), "a");
    EXPECT_EQ(trackers->Trackers()[1]->Uri().Host(), "b.test");
    EXPECT_EQ(trackers->Trackers()[2]->Uri().Host(), "d");
    EXPECT_EQ(trackers->PrimaryTracker(), trackers->Trackers()[0]);
    EXPECT_EQ(trackers->PrimaryTrackerStatus(), TrackerState::Unknown);

    // With no usable URL there is no primary and nothing to schedule. Announce must still return a
    // task, and one that is already completed, since nothing would ever complete it later.
    auto none = TrackerManager::Create(owner, owner->InfoHash(), Tiers({{"gopher://x/"}}));
    EXPECT_EQ(none->PrimaryTracker(), nullptr);
    EXPECT_EQ(none->NextUpdate(), std::nullopt);
    EXPECT_TRUE(none->Announce(TorrentEvent::Started).IsCompleted());
}

// The failover crosses the tier border: dead1 and dead2 fail in the first tier, then ok answers in
// the second and becomes the primary, index 2 of the flat list. The returned task completes only
// after that last answer, so the log can be compared without polling.
TEST_F(TrackerManagerTest, FailedAnnouncesMoveOnUntilOneAnswers) {
    std::shared_ptr<Client::TorrentManager> owner;
    auto trackers = Registered({{"script://dead1:1/", "script://dead2:2/"}, {"script://ok:3/"}}, owner);
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(20s));
    EXPECT_EQ(Hosts(), (std::vector<std::string>{"dead1", "dead2", "ok"}));
    EXPECT_EQ(trackers->PrimaryTracker(), trackers->Trackers()[2]);
    EXPECT_TRUE(trackers->LastAnnounceSucceeded());
    // The script sets no interval, so 30 minutes is what applies after a success; after a failed
    // round it is 3.
    EXPECT_EQ(*trackers->NextUpdate(), trackers->LastUpdated() + std::chrono::minutes(30));
    // The peer set is read on the engine's loop rather than from the test's thread. The one peer
    // is the one ok handed over; the failed trackers gave none.
    EXPECT_EQ(OnLoop([&] { return owner->Peers().AvailablePeers.size(); }), 1u);
}

TEST_F(TrackerManagerTest, AListThatAllFailsIsTriedOnceRoundPerAnnounce) {
    std::shared_ptr<Client::TorrentManager> owner;
    auto trackers = Registered({{"script://a:1/"}, {"script://b:2/"}, {"script://c:3/"}}, owner);
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(20s));
    // The absence of further calls cannot be waited for as a condition, so the test gives a stray
    // announce time to show up. A manager that wrapped round without a stop would log "a" again
    // here.
    std::this_thread::sleep_for(200ms); // no announce may follow on its own
    EXPECT_EQ(Hosts(), (std::vector<std::string>{"a", "b", "c"}));
    // Back at the first tracker, due again after its minimum interval.
    EXPECT_EQ(trackers->PrimaryTracker(), trackers->Trackers()[0]);
    EXPECT_FALSE(trackers->LastAnnounceSucceeded());
    EXPECT_EQ(*trackers->NextUpdate(), trackers->LastUpdated() + std::chrono::minutes(3));

    ScriptedTracker::Clear();
    // A second announce walks the full round again from "a": the failed round leaves no tracker
    // skipped.
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(20s));
    EXPECT_EQ(Hosts(), (std::vector<std::string>{"a", "b", "c"}));

    // One tracker: a failure ends the announce.
    ScriptedTracker::Clear();
    auto single = TrackerManager::Create(owner, owner->InfoHash(), Tiers({{"script://lone:1/"}}));
    ASSERT_TRUE(single->Announce(TorrentEvent::None).WaitFor(20s));
    EXPECT_EQ(Hosts(), (std::vector<std::string>{"lone"}));
}

// The primary, ok0, gets the Started event; the four others are announced to with None, whichever
// tier they are in.
TEST_F(TrackerManagerTest, StartedAlsoReachesTheTrackersThatNeverAnswered) {
    std::shared_ptr<Client::TorrentManager> owner;
    auto trackers = Registered({{"script://ok0:1/", "script://ok1:2/", "script://dead2:3/"},
                                {"script://ok3:4/", "script://dead4:5/"}},
                               owner);
    ASSERT_TRUE(trackers->Announce(TorrentEvent::Started).WaitFor(20s));
    // Polls for the count, as the returned task is not taken as proof that the extra announces
    // have been logged too.
    ASSERT_TRUE(WaitUntil([] { return ScriptedTracker::Calls().size() == 5; }));
    // Keyed by host because the order of the extra announces is not part of the check. With
    // exactly five calls, a host announced to twice would leave another one missing from the map.
    std::map<std::string, TorrentEvent> events;
    for (const auto& call : ScriptedTracker::Calls())
        events[call.Host] = call.Request.ClientEvent;
    EXPECT_EQ(events, (std::map<std::string, TorrentEvent>{{"ok0", TorrentEvent::Started},
                                                           {"ok1", TorrentEvent::None},
                                                           {"dead2", TorrentEvent::None},
                                                           {"ok3", TorrentEvent::None},
                                                           {"dead4", TorrentEvent::None}}));
    // Gives the failures of dead2 and dead4 time to arrive. If they triggered failover, the
    // primary would move or a sixth call would appear.
    std::this_thread::sleep_for(100ms);
    // The failures of the others neither move the primary nor its schedule.
    EXPECT_EQ(trackers->PrimaryTracker(), trackers->Trackers()[0]);
    EXPECT_TRUE(trackers->LastAnnounceSucceeded());
    EXPECT_EQ(ScriptedTracker::Calls().size(), 5u);
}

TEST_F(TrackerManagerTest, TheRequestCarriesTheTorrentsCountersAndTheEnginesSettings) {
    using Client::Encryption::EncryptionTypes;
    // 100 pieces over 1,000,001 bytes, 50 of them present: 500,000.5 left, truncated.
    auto owner = Fixture.Registered(MakeTorrent("left", {{"a.bin", 1000001}}, 10001));
    // The bitfield is changed on the engine's loop, and OnLoop is done before the first announce
    // reads it.
    OnLoop([&] {
        for (int i = 0; i < 50; ++i)
            owner->Bitfield()->Set(i, true);
    });
    struct Case {
        EncryptionTypes Allowed;
        bool Supports;
        bool Requires;
    };
    // Support is announced as soon as an encrypted kind is allowed, and encryption is required
    // only when plain text is not. RC4Full alone therefore sets both flags, All only the first.
    const Case cases[] = {{EncryptionTypes::PlainText, false, false},
                          {EncryptionTypes::RC4Full, true, true},
                          {EncryptionTypes::All, true, false}};
    for (const auto& c : cases) {
        // Each case starts with an empty log and a new manager, so the single call found below
        // belongs to the setting just stored.
        ScriptedTracker::Clear();
        Fixture.Settings->AllowedEncryption.store(c.Allowed);
        auto trackers = TrackerManager::Create(owner, owner->InfoHash(), Tiers({{"script://ok:7/"}}));
        ASSERT_TRUE(trackers->Announce(TorrentEvent::Completed).WaitFor(20s));
        const auto calls = ScriptedTracker::Calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& request = calls[0].Request;
        // The figure is the missing share of the total, not a sum of piece lengths: 50 whole
        // pieces are 500,050 bytes, which would leave 499,951.
        EXPECT_EQ(request.BytesLeft, 500000);
        EXPECT_EQ(request.SupportsEncryption, c.Supports);
        EXPECT_EQ(request.RequireEncryption, c.Requires);
        EXPECT_EQ(request.ClientEvent, TorrentEvent::Completed);
        EXPECT_EQ(request.ClientPeerId, Fixture.Engine->PeerId());
        EXPECT_EQ(request.InfoHash, owner->InfoHash());
        EXPECT_EQ(request.Port, Fixture.Listener->EndPoint().Port);
        EXPECT_FALSE(request.ReportedAddress);
    }

    ScriptedTracker::Clear();
    // A reported address replaces both values: the request now carries the address as text, and
    // port 5555 instead of the listener's.
    Fixture.Settings->SetReportedAddress(Platform::IPEndPoint(Platform::IPAddress::Parse("10.1.2.3"), 5555));
    auto trackers = TrackerManager::Create(owner, owner->InfoHash(), Tiers({{"script://ok:7/"}}));
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(20s));
    ASSERT_EQ(ScriptedTracker::Calls().size(), 1u);
    EXPECT_EQ(ScriptedTracker::Calls()[0].Request.ReportedAddress, std::optional<std::string>("10.1.2.3"));
    EXPECT_EQ(ScriptedTracker::Calls()[0].Request.Port, 5555);
}

// The tracker would answer, so an empty log shows that the missing engine stops the announce. The
// task must complete all the same, or a caller waiting on it would hang.
TEST_F(TrackerManagerTest, ATorrentWithoutEngineAnnouncesNothing) {
    auto owner = Fixture.Manager();
    auto trackers = TrackerManager::Create(owner, owner->InfoHash(), Tiers({{"script://ok:1/"}}));
    EXPECT_TRUE(trackers->Announce(TorrentEvent::Started).WaitFor(20s));
    EXPECT_TRUE(ScriptedTracker::Calls().empty());
}

TEST_F(TrackerManagerTest, SettingThePrimaryStopsTheOldOneAndStartsTheNew) {
    std::shared_ptr<Client::TorrentManager> owner;
    auto trackers = Registered({{"script://ok1:1/", "script://ok2:2/"}}, owner);
    ASSERT_TRUE(trackers->Announce(TorrentEvent::None).WaitFor(20s));
    // Drops the call that made ok1 answer, so the indexes below start at the Stopped announce.
    ScriptedTracker::Clear();
    EXPECT_TRUE(trackers->SetPrimaryTracker(trackers->Trackers()[1]));
    EXPECT_EQ(trackers->PrimaryTracker(), trackers->Trackers()[1]);
    // SetPrimaryTracker returns without a task to wait on, so the two announces are polled for.
    // Stopped to the old tracker has to be logged before Started to the new one.
    ASSERT_TRUE(WaitUntil([] { return ScriptedTracker::Calls().size() == 2; }));
    const auto calls = ScriptedTracker::Calls();
    EXPECT_EQ(calls[0].Host, "ok1");
    EXPECT_EQ(calls[0].Request.ClientEvent, TorrentEvent::Stopped);
    EXPECT_EQ(calls[1].Host, "ok2");
    EXPECT_EQ(calls[1].Request.ClientEvent, TorrentEvent::Started);
    EXPECT_THROW(trackers->Announce(nullptr, TorrentEvent::None), Platform::ArgumentNullException);
}

TEST_F(TrackerManagerTest, TorrentsWithAnnounceUrlsGetTheRealManager) {
    auto manager = Fixture.Manager(); // made in memory, without announce URLs
    // Without announce URLs the torrent gets another implementation, whose primary status is
    // nullopt. That differs from Unknown, which a real manager reports before its first announce.
    EXPECT_EQ(dynamic_cast<TrackerManager*>(manager->TrackerManager().get()), nullptr);
    EXPECT_EQ(manager->TrackerManager()->PrimaryTrackerStatus(), std::nullopt);
    // An empty owner is enough here, since only the type is checked and nothing is announced.
    auto withUrls =
        Client::Tracker::CreateDefaultTrackerManager({}, manager->InfoHash(), Tiers({{"script://ok:1/"}}));
    EXPECT_NE(dynamic_cast<TrackerManager*>(withUrls.get()), nullptr);
}

} // namespace
