/*
 * Pins the default values of TorrentSettings, which fields its equality and hash look at, and that
 * a copy keeps its values when the source changes later. Two objects can differ in the remaining
 * fields and still compare equal, so equality here does not mean that all settings match.
 */
#include "engine/client/TorrentSettings.hpp"

#include <gtest/gtest.h>

#include <functional>

using Kelvane::Client::TorrentSettings;
using namespace std::chrono_literals;

TEST(TorrentSettingsTest, DefaultsFillEveryField) {
    const TorrentSettings s;
    EXPECT_TRUE(s.PeerExchangeEnabled);
    EXPECT_FALSE(s.InitialSeedingEnabled);
    EXPECT_EQ(s.MaxDownloadSpeed, 0);
    EXPECT_EQ(s.MaxUploadSpeed, 0);
    EXPECT_EQ(s.MaxConnections, 150);
    EXPECT_EQ(s.UploadSlots, 8);
    EXPECT_EQ(s.ReviewIntervalSeconds, 30);
    EXPECT_EQ(s.SkipReviewRatePercent, 90);
    // The loaded value is a chrono duration, so it compares by length of time whatever unit either
    // side uses.
    EXPECT_EQ(s.InactivityTime.load(), 10min);
    EXPECT_EQ(s.InactivityRetentionBytes, 1024);
    EXPECT_TRUE(s.DhtEnabled);
}

TEST(TorrentSettingsTest, EqualityComparesFiveValues) {
    struct Case {
        const char* name;
        std::function<void(TorrentSettings&)> change;
        bool equal;
    };
    // Each change has to move a field off its default, or the case would compare two identical
    // objects and prove nothing.
    const Case cases[] = {
        {"initial seeding", [](TorrentSettings& s) { s.InitialSeedingEnabled = true; }, false},
        {"connections", [](TorrentSettings& s) { s.MaxConnections = 10; }, false},
        {"upload speed", [](TorrentSettings& s) { s.MaxUploadSpeed = 10; }, false},
        {"download speed", [](TorrentSettings& s) { s.MaxDownloadSpeed = 10; }, false},
        {"upload slots", [](TorrentSettings& s) { s.UploadSlots = 10; }, false},
        {"peer exchange", [](TorrentSettings& s) { s.PeerExchangeEnabled = false; }, true},
        {"dht", [](TorrentSettings& s) { s.DhtEnabled = false; }, true},
        {"inactivity",
         [](TorrentSettings& s) {
             s.InactivityTime = 0ms;
             s.InactivityRetentionBytes = 0;
         },
         true},
        {"review",
         [](TorrentSettings& s) {
             s.ReviewIntervalSeconds = 5;
             s.SkipReviewRatePercent = 50;
         },
         true},
    };
    const TorrentSettings base;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TorrentSettings other;
        c.change(other);
        EXPECT_EQ(base == other, c.equal);
        if (c.equal) {
            // Equal objects must hash alike; unequal ones may collide, so their hashes are not
            // compared.
            EXPECT_EQ(base.GetHashCode(), other.GetHashCode());
        }
    }

    // The hash is the exclusive-or of the five values.
    TorrentSettings s;
    // true counts as 1, so the expected value is 1 ^ 8 ^ 3 ^ 16 ^ 64 = 90.
    s.InitialSeedingEnabled = true;
    s.MaxConnections = 8;
    s.MaxUploadSpeed = 3;
    s.MaxDownloadSpeed = 16;
    s.UploadSlots = 64;
    EXPECT_EQ(std::hash<TorrentSettings>{}(s), static_cast<std::size_t>(1 ^ 8 ^ 3 ^ 16 ^ 64));
}

TEST(TorrentSettingsTest, CopyIsASnapshot) {
    TorrentSettings shared;
    shared.MaxDownloadSpeed = 5000;
    shared.InactivityTime = 0ms;
    const TorrentSettings copy(shared);
    // Changed after the copy is made, so a copy that still shared state with its source would show
    // 1 below.
    shared.MaxDownloadSpeed = 1;
    EXPECT_EQ(copy.MaxDownloadSpeed, 5000);
    EXPECT_EQ(copy.InactivityTime.load(), 0ms);
    EXPECT_TRUE(copy == TorrentSettings(copy));
}
