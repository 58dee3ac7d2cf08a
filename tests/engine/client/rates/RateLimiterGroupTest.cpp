/*
 * Checks how several rate limiters combine into one answer. Fakes with fixed budgets show the
 * order in which a group asks, where it stops and what a refusal leaves behind; real limiters then
 * stand in for a torrent nested over an engine-wide group. Requests go down through the members
 * until one refuses, while refills reach the members regardless of their budgets. Membership is
 * shared state that one thread may change while others ask. The last tests cover the limiters that
 * read outside state through callbacks.
 */
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/rates/DiskWriterLimiter.hpp"
#include "engine/client/rates/PauseLimiter.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvane::Client;
using Kelvane::Platform::ArgumentException;
using Kelvane::Platform::ArgumentNullException;

namespace {

// A limiter with a plain budget that records what it was asked and told.
class FakeLimiter : public IRateLimiter {
public:
    // The log is borrowed, so it must outlive the limiter; with null, refills go unrecorded.
    FakeLimiter(std::string name, bool unlimited, int budget, std::vector<std::string>* log = nullptr)
        : name_(std::move(name)), unlimited_(unlimited), budget(budget), log_(log) {}

    bool Unlimited() const override { return unlimited_; }
    // Counts the call before deciding, so refusals show up in asked as well. A budget equal to the
    // amount is enough.
    bool TryProcess(int amount) override {
        ++asked;
        if (budget < amount)
            return false;
        budget -= amount;
        return true;
    }
    // Only records: the budget stays as it was. Member "a" refilled with 1000 and 42 logs
    // "a:1000/42".
    void UpdateChunks(int maxRate, int actualRate) override {
        if (log_)
            log_->push_back(name_ + ":" + std::to_string(maxRate) + "/" + std::to_string(actualRate));
    }

    std::string name_;
    bool unlimited_;
    int budget;
    int asked = 0;
    std::vector<std::string>* log_;
};

std::shared_ptr<FakeLimiter> Fake(bool unlimited, int budget) {
    return std::make_shared<FakeLimiter>("", unlimited, budget);
}

} // namespace

TEST(RateLimiterGroupTest, AllowsOnlyWhenEveryLimitingMemberAllows) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, int>> members; // unlimited, budget
        bool unlimited;
        bool grants;
    };
    // A group is unlimited only if no member limits, which makes the empty group unlimited. In the
    // second case the unlimited member cannot outvote the one with budget 0, so a request for 1 is
    // refused.
    const Case cases[] = {
        {"empty", {}, true, true},
        {"unlimited and empty budget", {{true, 0}, {false, 0}}, false, false},
        {"only unlimited", {{true, 0}, {true, 0}}, true, true},
        {"all with budget", {{false, 1}, {false, 3}}, false, true},
        {"last refuses", {{false, 1}, {false, 1}, {false, 0}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimiterGroup group;
        for (auto [unlimited, budget] : c.members)
            group.Add(Fake(unlimited, budget));
        EXPECT_EQ(group.Unlimited(), c.unlimited);
        EXPECT_EQ(group.TryProcess(1), c.grants);
    }
}

// A request for 2 passes over the unlimited member, takes 2 of the 5 in first and fails on the
// budget of 1 in refusing. The member behind it is not asked at all.
TEST(RateLimiterGroupTest, StopsAtTheFirstRefusalWithoutRollbackAndSkipsUnlimited) {
    auto unlimited = Fake(true, 0);
    auto first = Fake(false, 5);
    auto refusing = Fake(false, 1);
    auto after = Fake(false, 5);
    RateLimiterGroup group{unlimited, first, refusing, after};

    EXPECT_FALSE(group.TryProcess(2));
    EXPECT_EQ(unlimited->asked, 0);
    EXPECT_EQ(first->budget, 3); // what it granted stays granted
    EXPECT_EQ(refusing->asked, 1);
    EXPECT_EQ(after->asked, 0);
}

// The inner group sits between a and d, so its members must log between them. Member c is
// unlimited and still gets the refill, unlike a request, which would skip it.
TEST(RateLimiterGroupTest, RefillReachesEveryMemberInOrderThroughNestedGroups) {
    std::vector<std::string> log;
    auto inner = std::make_shared<RateLimiterGroup>();
    inner->Add(std::make_shared<FakeLimiter>("b", false, 0, &log));
    inner->Add(std::make_shared<FakeLimiter>("c", true, 0, &log));
    RateLimiterGroup outer;
    outer.Add(std::make_shared<FakeLimiter>("a", false, 0, &log));
    outer.Add(inner);
    outer.Add(std::make_shared<FakeLimiter>("d", false, 0, &log));

    outer.UpdateChunks(1000, 42);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1000/42", "b:1000/42", "c:1000/42", "d:1000/42"}));
}

TEST(RateLimiterGroupTest, MembershipChecksAndRemoval) {
    RateLimiterGroup group;
    const std::shared_ptr<IRateLimiter> none;
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for (auto action : {+[](RateLimiterGroup&g, const std::shared_ptr<IRateLimiter>&l) { g.Add(l); },
                        +[](RateLimiterGroup&g, const std::shared_ptr<IRateLimiter>&l) { g.Remove(l); }}) {
        try {
            action(group, none);
            ADD_FAILURE() << "null limiter accepted";
        } catch (const ArgumentNullException& e) {
            EXPECT_EQ(e.ParamName(), "limiter");
        }
    }
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_THROW((RateLimiterGroup{Fake(true, 0), nullptr}), ArgumentNullException);

    // A group holding itself would pass a request to itself without end, and its shared pointer
    // would keep it alive for ever.
    auto self = std::make_shared<RateLimiterGroup>();
    try {
        self->Add(self);
        ADD_FAILURE() << "a group accepted itself";
    } catch (const ArgumentException& e) {
        EXPECT_EQ(e.ParamName(), "limiter");
    }

    // The same limiter twice: Remove takes out one entry, the first.
    auto twice = Fake(false, 10);
    auto other = Fake(false, 10);
    group.Add(twice);
    group.Add(other);
    group.Add(twice);
    // Three entries become two, other and twice. The request for 1 then reaches twice once,
    // through the entry that is left.
    EXPECT_TRUE(group.Remove(twice));
    EXPECT_EQ(group.Count(), 2u);
    EXPECT_TRUE(group.TryProcess(1));
    EXPECT_EQ(twice->asked, 1);
    // Members are matched by identity: a new limiter that was not added is not found, and Remove
    // answers false.
    EXPECT_FALSE(group.Remove(Fake(false, 0)));
    EXPECT_TRUE(group.Remove(twice));
    EXPECT_TRUE(group.Remove(other));
    EXPECT_EQ(group.Count(), 0u);
    EXPECT_TRUE(group.Unlimited());
}

// Registration changes the membership on the engine loop while network
// threads keep asking; under the address sanitizer this shows that a reader
// never walks a freed member list.
TEST(RateLimiterGroupTest, MembershipChangesWhileOtherThreadsAsk) {
    auto torrent = std::make_shared<RateLimiterGroup>();
    auto engine = std::make_shared<RateLimiterGroup>();
    engine->Add(std::make_shared<RateLimiter>());
    // A new RateLimiter has no limit, so a request must succeed whether or not the engine group is
    // a member at that moment.
    torrent->Add(std::make_shared<RateLimiter>());

    std::atomic<bool> stop{false};
    std::atomic<long> asked{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                EXPECT_TRUE(torrent->TryProcess(1));
                ++asked;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        torrent->Add(engine);
        torrent->Remove(engine);
    }
    // Keeps the test from ending before the readers have really asked, even if they started late.
    while (asked.load() < 1000)
        std::this_thread::yield();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torrent->Count(), 1u);
}

TEST(RateLimiterGroupTest, TorrentGroupAnswersForStateDiskQueueAndGlobalLimit) {
    // The two atomics are declared before the limiters because the callbacks hold references to
    // them.
    std::atomic<bool> paused{true};
    std::atomic<std::size_t> queuedWrites{0};
    auto pause = std::make_shared<PauseLimiter>([&] { return paused.load(); });
    auto torrentLimiter = std::make_shared<RateLimiter>();
    auto global = std::make_shared<RateLimiter>();
    auto engineGroup = std::make_shared<RateLimiterGroup>();
    engineGroup->Add(std::make_shared<DiskWriterLimiter>([&] { return queuedWrites.load(); }));
    engineGroup->Add(global);
    RateLimiterGroup torrentGroup{pause, torrentLimiter};
    torrentGroup.Add(engineGroup); // registration

    EXPECT_FALSE(torrentGroup.Unlimited());
    EXPECT_FALSE(torrentGroup.TryProcess(1)) << "a paused torrent moves nothing";
    paused = false;
    EXPECT_TRUE(torrentGroup.TryProcess(1)) << "resuming needs no refill";

    // Tests both sides of the boundary: one write below QueueLimit passes, exactly QueueLimit
    // refuses.
    queuedWrites = DiskWriterLimiter::QueueLimit - 1;
    EXPECT_TRUE(torrentGroup.TryProcess(1));
    queuedWrites = DiskWriterLimiter::QueueLimit;
    EXPECT_FALSE(torrentGroup.TryProcess(1)) << "the disk is behind";
    queuedWrites = 0;

    // The torrent has no limit of its own, the engine a small one: the global limit holds.
    global->UpdateChunks(21600, 0);
    // A maximum of 0 means no limit, so the torrent's own limiter takes no part in the count
    // below.
    torrentLimiter->UpdateChunks(0, 0);
    // 21600 * 1.05 = 22680, and the first refill is capped at 22680 * 1.2 / 2160 = 12.6, cut to 12
    // chunks.
    ASSERT_EQ(global->Chunks(), 12);
    int granted = 0;
    // The bound of 100 ends the loop if the global limit is not applied; otherwise the thirteenth
    // request is refused.
    while (torrentGroup.TryProcess(1) && granted < 100)
        ++granted;
    EXPECT_EQ(granted, 12);

    // The global budget is still empty here. The request passes because the group no longer asks
    // the engine's limiters.
    torrentGroup.Remove(engineGroup); // unregistration
    EXPECT_TRUE(torrentGroup.TryProcess(1));
}

TEST(RateLimiterGroupTest, TheDiskGateSaysOnceWhenAFullQueueHasRoomAgain) {
    // All that the callbacks touch is declared before the limiter and so destroyed after it. The
    // mutex allows the room callback to come from another thread.
    std::atomic<std::size_t> queuedWrites{DiskWriterLimiter::QueueLimit};
    std::mutex mutex;
    std::condition_variable woken;
    int rooms = 0;
    DiskWriterLimiter limiter([&] { return queuedWrites.load(); },
                              [&] {
                                  std::lock_guard lock(mutex);
                                  ++rooms;
                                  woken.notify_all();
                              });
    // The predicate also covers a callback that came before the wait began. False means that 30
    // seconds passed without enough calls.
    auto waitFor = [&](int count) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, std::chrono::seconds(30), [&] { return rooms >= count; });
    };
    for (int episode = 1; episode <= 2; ++episode) {
        // Refusals while it is full make one watch, which says nothing yet.
        EXPECT_FALSE(limiter.TryProcess(1));
        // A second refusal in the same episode must not add a second notice, whatever amount was
        // asked.
        EXPECT_FALSE(limiter.TryProcess(8));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(rooms, episode - 1) << "the queue is still full";
        }
        // One free place is enough to end the episode: the callback comes without another request
        // being made.
        queuedWrites = DiskWriterLimiter::QueueLimit - 1;
        ASSERT_TRUE(waitFor(episode));
        EXPECT_TRUE(limiter.TryProcess(1));
        // Fills the queue past its limit for the next round. After the second round nothing is
        // refused any more, so no third notice is due.
        queuedWrites = DiskWriterLimiter::QueueLimit + 5;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(rooms, 2) << "once per refusal episode";
}

// A missing callback is refused at construction, with the parameter's name, and not at the first
// request.
TEST(RateLimiterGroupTest, StateLimitersNeedTheirSource) {
    try {
        PauseLimiter limiter(nullptr);
        ADD_FAILURE();
    } catch (const ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "isPaused");
    }
    try {
        DiskWriterLimiter limiter(nullptr);
        ADD_FAILURE();
    } catch (const ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "queuedWrites");
    }
}
