/*
 * Runs the tracker against a sink that records instead of sending, and checks the text helpers for
 * toasts. Records reach the sink asynchronously, so the tracker tests first wait for the expected
 * number and then pause briefly, which gives a surplus record time to show up before the exact
 * count is compared. The toast helpers are pure string functions and need no such setup.
 */
#include "app/Tracker.hpp"
#include "app/ToastNotifier.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace Kelvane {
namespace {

using Analytics::AnalyticsRecord;

TEST(TrackerTest, NothingIsSentUntilConfiguredAndOnlyToConfiguredServices) {
    struct Case {
        const char* name;
        std::string ga;
        std::string hockey;
        bool custom;
        // Records expected from one tracking call. The test makes two calls, an event and an
        // exception, so "both" expects 2 * 2 = 4 records.
        std::size_t perEvent;
    };
    for (const auto& c :
         {Case{"unconfigured", "", "", true, 0}, Case{"GA only", "UA-1", "", true, 1},
          Case{"HockeyApp without custom events", "", "h", false, 0}, Case{"both", "UA-1", "h", true, 2}}) {
        auto sink = std::make_shared<Analytics::RecordingSink>();
        Analytics::Tracker tracker(sink);
        tracker.Configure("Halvorn Orrindale", c.ga, c.hockey, c.custom);
        tracker.TrackEvent("torrent", "added", "a.torrent", 1);
        tracker.TrackException(std::make_exception_ptr(std::runtime_error("boom")), "failed: boom", false);
        EXPECT_TRUE(sink->WaitForCount(2 * c.perEvent, std::chrono::seconds(10))) << c.name;
        // When 0 records are expected the wait above proves nothing, and this pause is what lets
        // an unwanted record appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sink->Records().size(), 2 * c.perEvent) << c.name;
    }
}

TEST(TrackerTest, SampledEventsGoOutEveryNthTime) {
    auto sink = std::make_shared<Analytics::RecordingSink>();
    Analytics::Tracker tracker(sink);
    tracker.Configure("Halvorn Orrindale", "UA-1", "", false);
    // With an interval of 10, calls 10 and 20 send a record and the last 5 of the 25 send none.
    for (int i = 0; i < 25; ++i)
        tracker.TrackSampledEvent("ad", "Ad clicked", "", 10);
    // Nine calls stay below the interval. A counter shared with "Ad clicked" would reach 30 here
    // and send a third record.
    for (int i = 0; i < 9; ++i)
        tracker.TrackSampledEvent("ad", "Ad load failed", "", 10);
    ASSERT_TRUE(sink->WaitForCount(2, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.Action, "Ad clicked");
        // The value carries the sampling interval, so one record stands for ten events.
        EXPECT_EQ(record.Value, 10);
    }
}

TEST(ToastTest, NamesAreShortenedAndFormatted) {
    EXPECT_EQ(GUI::Toasts::ShortenName(std::string(30, 'a')), std::string(30, 'a'));
    EXPECT_EQ(GUI::Toasts::ShortenName(std::string(31, 'a')), std::string(30, 'a') + "..");
    // Counted in characters, never cut inside one.
    std::string accented;
    for (int i = 0; i < 31; ++i)
        accented += "\xc3\xa9";
    // The accented letter takes two bytes in UTF-8, so the 30 characters kept are the first 60 of
    // 62 bytes.
    EXPECT_EQ(GUI::Toasts::ShortenName(accented), accented.substr(0, 60) + "..");
    EXPECT_EQ(GUI::Toasts::DownloadCompleteText("a<b>&c", "Done: {0}!"), "Done: a<b>&c!");
    EXPECT_EQ(GUI::Toasts::DownloadCompleteText("x", "No placeholder"), "No placeholder");
}

} // namespace
} // namespace Kelvane
