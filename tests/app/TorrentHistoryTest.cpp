/*
 * Feeds lists of torrent entries to a history controller and checks the byte total, the rate
 * request and the saved form. An update describes the current torrents, while the controller also
 * remembers what earlier updates told it, so the order of the calls within a test decides the
 * expected numbers. Loading goes through the same controller type, which validates the document it
 * is built from.
 */
#include "app/TorrentHistory.hpp"
#include "platform/Exceptions.hpp"
#include "tests/app/AppTestSupport.hpp"

#include <gtest/gtest.h>

namespace Kelvane::GUI::DataModel {
namespace {

TorrentHistoryEntry Entry(const std::string& hash, int present, int count, std::int64_t size) {
    return TorrentHistoryEntry{hash, "name-" + hash, true, present, count, size};
}

TEST(TorrentHistoryTest, DownloadedBytesFollowThePiecesPresent) {
    TorrentHistoryController history{TorrentHistory{}};
    history.Update({Entry("a", 50, 200, 1000000)});
    EXPECT_EQ(history.TotalDownloadedBytes(), 250000);
    // Without metadata the previous value stays; a removed torrent keeps its bytes.
    history.Update({TorrentHistoryEntry{"a", "name", false, 0, 0, 0}, Entry("b", 1, 1, 10)});
    // "a" keeps its 250000 although its piece counts are now 0 of 0, and "b" adds 1/1 of 10, which
    // gives 250010.
    EXPECT_EQ(history.TotalDownloadedBytes(), 250010);
    history.Update({});
    EXPECT_EQ(history.TotalDownloadedBytes(), 250010);
}

TEST(TorrentHistoryTest, TheRateRequestComesEveryFurtherFiveGiBUnlessAnswered) {
    constexpr std::int64_t Step = TorrentHistoryController::RateAppStep;
    struct Case {
        TorrentHistory::RateAppNotificationEnum mode;
        bool raised;
    };
    for (const auto [mode, raised] : {Case{TorrentHistory::RateAppNotificationEnum::NeverDisplayed, true},
                                      Case{TorrentHistory::RateAppNotificationEnum::Snoozed, true},
                                      Case{TorrentHistory::RateAppNotificationEnum::Dismissed, false},
                                      Case{TorrentHistory::RateAppNotificationEnum::Rated, false}}) {
        TorrentHistory document;
        document.RateAppNotificationMode = mode;
        TorrentHistoryController history(document);
        int requests = 0;
        // Subscribed before the first update, so that no request can be missed by the counter.
        history.RateAppNotificationRequested.Subscribe([&] { ++requests; });
        history.Update({Entry("a", 1, 1, Step)});
        EXPECT_EQ(requests, 0) << "exactly 5 GiB raises nothing";
        history.Update({Entry("a", 1, 1, Step + 1)});
        EXPECT_EQ(requests, raised ? 1 : 0);
        history.Update({Entry("a", 1, 1, Step + 2)});
        EXPECT_EQ(requests, raised ? 1 : 0) << "the mark moved to the total";
        // The first request left the mark at Step + 1, so the next one needs a total above 2 *
        // Step + 1. This is the smallest total that qualifies.
        history.Update({Entry("a", 1, 1, 2 * Step + 2)});
        EXPECT_EQ(requests, raised ? 2 : 0);
    }
}

TEST(TorrentHistoryTest, LoadingAndSaving) {
    Testing::AppEnvironment environment;
    auto empty = TorrentHistoryController::Load();
    EXPECT_EQ(empty->TotalDownloadedBytes(), 0);
    // Half of 100 plus the whole of 7 gives the 57 expected after loading.
    empty->Update({Entry("b", 1, 2, 100), Entry("a", 1, 1, 7)});
    ASSERT_TRUE(empty->SaveAsync().Get());
    SettingsStore::ForgetKnownContent();
    auto loaded = TorrentHistoryController::Load();
    EXPECT_EQ(loaded->TotalDownloadedBytes(), 57);
    EXPECT_EQ(loaded->Snapshot(), empty->Snapshot());

    TorrentHistory twice;
    // The two items differ in their first and last fields. The shared "same" alone makes the
    // constructor throw.
    twice.TorrentHistoryItems = {{1, "same", "x"}, {2, "same", "y"}};
    EXPECT_THROW(TorrentHistoryController{twice}, Platform::ArgumentException);
}

} // namespace
} // namespace Kelvane::GUI::DataModel
