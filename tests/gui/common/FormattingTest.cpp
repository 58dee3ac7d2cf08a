/*
 * Checks the texts shown for sizes, durations and percentages, and the filling of placeholders in
 * resource texts. The size and duration cases are tables that sit on both sides of each boundary,
 * because the choice of unit and the rounding are separate steps.
 */
#include "gui/common/Formatting.hpp"
#include "gui/common/Resources.hpp"

#include <gtest/gtest.h>

using Kelvane::GUI::Common::Formatting;
using Kelvane::GUI::Common::Resources;
using namespace std::chrono;

// A unit is taken only when the size is greater than it: 1048576 is not above 1 MiB and gives
// 1048576 / 1024 = 1024.00 kB, while one byte more gives 1.00 MB. GB is the last unit, so 2^62
// bytes print as 2^32 GB.
TEST(FormattingTest, SizesPickTheUnitByStrictComparisonAndRoundHalfAwayFromZero) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 kB"},
        {512, "0.50 kB"},
        {5, "0.00 kB"},          // 0.0048828125 kB
        {6, "0.01 kB"},          // 0.005859375 kB rounds up
        {1048576, "1024.00 kB"}, // exactly 1 MiB stays in kB
        {1048577, "1.00 MB"},
        {1073741824, "1024.00 MB"},
        {1073741825, "1.00 GB"},
        {5368709120, "5.00 GB"},
        {1610612736, "1.50 GB"},
        {10, "0.01 kB"}, // 0.009765625
        {std::int64_t{1} << 62, "4294967296.00 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Formatting::FormatSize(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

// The unit is chosen before rounding: 23 h 40 min has no whole day, so it rounds to 24 hours, not
// 1 day. The key follows the rounded count, so 4 days 13 h becomes 5 and leaves the 2 to 4 form.
TEST(FormattingTest, DurationsTakeTheLargestPartRoundedToTheNearestAndAPaucalUnit) {
    const struct {
        milliseconds duration;
        std::int64_t count;
        const char* key;
    } cases[] = {
        {seconds(0), 0, "Dates_Seconds"},
        {seconds(1), 1, "Dates_Second"},
        {seconds(3), 3, "Dates_Seconds_2_4"},
        {seconds(59), 59, "Dates_Seconds"},
        {seconds(90), 2, "Dates_Minutes_2_4"}, // a half rounds up
        {milliseconds(89999), 1, "Dates_Minute"},
        {seconds(60 + 29), 1, "Dates_Minute"},
        {hours(1) + minutes(29) + seconds(59), 1, "Dates_Hour"},
        {hours(1) + minutes(30), 2, "Dates_Hours_2_4"},
        {hours(23) + minutes(40), 24, "Dates_Hours"}, // not carried into days
        {hours(24 + 13), 2, "Dates_Days_2_4"},
        {hours(24 + 12), 2, "Dates_Days_2_4"},
        {hours(24 + 11) + minutes(59), 1, "Dates_Day"},
        {hours(24 * 10), 10, "Dates_Days"},
        {hours(24 * 4 + 13), 5, "Dates_Days"},
    };
    for (const auto& c : cases) {
        const auto [count, key] = Formatting::TimeSpanParts(c.duration);
        EXPECT_EQ(count, c.count) << c.duration.count();
        EXPECT_EQ(key, QString::fromLatin1(c.key)) << c.duration.count();
    }
    EXPECT_EQ(Formatting::TimeSpanText(seconds(90)), "2 " + Resources::GetString("Dates_Minutes_2_4"));
}

TEST(FormattingTest, PercentBelowZeroIsADash) {
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(Formatting::PercentString(-2147483647 - 1), " - ");
    EXPECT_EQ(Formatting::PercentString(0), "0");
    EXPECT_EQ(Formatting::PercentString(100), "100");
}

TEST(FormattingTest, FormatArgumentsAreNotExpandedAgain) {
    EXPECT_EQ(Resources::FormatText("{0} and {1}", {"{1}", "b"}), "{1} and b");
    // Placeholders without a matching argument, by index or by name, stay as written.
    EXPECT_EQ(Resources::FormatText("{0} {9} {x}", {"a"}), "a {9} {x}");
    EXPECT_EQ(Resources::GetString("no such key"), "");
}
