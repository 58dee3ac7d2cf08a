/*
 * Attaches listeners to a shared log and checks which events reach them, using a Recorder that
 * stores the id and message of each delivery. The tests enable recorders at chosen levels, write
 * through the global VidavOvudaDirovo::Log and compare what was stored. Since that log outlives a
 * single test, a recorder must be detached before it dies, which its destructor does by calling
 * Dispose.
 */
#include "platform/EventListener.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Framework::Log;

namespace {

class Recorder : public EventListener {
public:
    // Dispose has to run here, while the mutex, the vectors and extra still exist. Left to the
    // base class destructor, a delivery on another thread could use members already destroyed.
    ~Recorder() override { Dispose(); }

    std::vector<int> Ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }

    std::function<void(const EventWrittenEventArgs&)> extra;

protected:
    void OnEventWritten(const EventWrittenEventArgs& e) override {
        {
            std::lock_guard lock(mutex_);
            ids_.push_back(e.EventId);
            messages_.emplace_back(e.Message);
        }
        // The lock is released before extra runs, because extra may write to the log and re-enter
        // this method on the same thread, and std::mutex is not recursive.
        if (extra)
            extra(e);
    }

public:
    std::mutex mutex_;
    std::vector<int> ids_;
    std::vector<std::string> messages_;
};

void WriteAllFive() {
    auto& log = VidavOvudaDirovo::Log;
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    log.Critical("c");
}

TEST(EventListenerTest, LevelSelectsTheEventsDelivered) {
    struct Case {
        EventLevel level;
        std::vector<int> ids;
    };
    // A level admits itself and everything more severe: Warning gives 3, 4 and 5. The ids stand in
    // the order in which WriteAllFive writes them.
    const Case cases[] = {
        {EventLevel::Critical, {5}},
        {EventLevel::Error, {4, 5}},
        {EventLevel::Warning, {3, 4, 5}},
        {EventLevel::Informational, {2, 3, 4, 5}},
        {EventLevel::Verbose, {1, 2, 3, 4, 5}},
        {EventLevel::LogAlways, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.EnableEvents(VidavOvudaDirovo::Log, c.level);
        WriteAllFive();
        EXPECT_EQ(recorder.Ids(), c.ids) << ToString(c.level);
    }
    EXPECT_FALSE(VidavOvudaDirovo::Log.IsEnabled(EventLevel::Critical)) << "all recorders gone";
}

TEST(EventListenerTest, ReEnablingChangesTheLevelAndDisablingStops) {
    Recorder recorder;
    Recorder other;
    recorder.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Verbose);
    other.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    // The second call replaces the Verbose level instead of adding to it; otherwise ids 1 to 3
    // would arrive as well.
    recorder.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Error);
    WriteAllFive();
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{4, 5}));
    // The remaining levels are Error and Critical, so no listener wants Warning and the earlier
    // Verbose must not linger in the log's own state.
    EXPECT_FALSE(VidavOvudaDirovo::Log.IsEnabled(EventLevel::Warning));
    recorder.DisableEvents(VidavOvudaDirovo::Log);
    WriteAllFive();
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{4, 5}));
    EXPECT_EQ(other.Ids(), (std::vector<int>{5, 5}));
    EXPECT_EQ(other.messages_.front(), "c");
}

TEST(EventListenerTest, AFailingListenerDoesNotReachTheCallerOrTheOthers) {
    Recorder thrower;
    Recorder after;
    thrower.extra = [](const EventWrittenEventArgs&) { throw std::runtime_error("listener broke"); };
    thrower.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    after.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    EXPECT_NO_THROW(VidavOvudaDirovo::Log.Critical("x"));
    EXPECT_EQ(after.Ids(), std::vector<int>{5});
}

TEST(EventListenerTest, AListenerMayLogAndDisposeItselfFromItsNotification) {
    Recorder recorder;
    bool nested = false;
    recorder.extra = [&](const EventWrittenEventArgs& e) {
        // The test on the message stops the recursion, since "inner" comes back through this same
        // handler.
        if (e.Message == "outer") {
            nested = true;
            VidavOvudaDirovo::Log.Critical("inner");
            // Dispose is called here from within the listener's own delivery, so it must not wait
            // for that delivery to end, or the thread would wait for itself.
            recorder.Dispose();
        }
    };
    recorder.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    VidavOvudaDirovo::Log.Critical("outer");
    VidavOvudaDirovo::Log.Critical("after");
    EXPECT_TRUE(nested);
    EXPECT_EQ(recorder.messages_, (std::vector<std::string>{"outer", "inner"}));
}

// Dispose must wait for deliveries running on other threads, so none can reach
// a listener after it is gone (AddressSanitizer reports it if one does).
TEST(EventListenerTest, DisposeWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop)
                VidavOvudaDirovo::Log.Critical("busy");
        });
    for (int round = 0; round < 50; ++round) {
        auto recorder = std::make_unique<Recorder>();
        // Yielding inside a delivery makes it more likely that reset() meets one still in
        // progress.
        recorder->extra = [](const EventWrittenEventArgs&) { std::this_thread::yield(); };
        recorder->EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
        std::this_thread::yield();
        recorder.reset();
    }
    stop = true;
    for (auto& writer : writers)
        writer.join();
}

} // namespace
