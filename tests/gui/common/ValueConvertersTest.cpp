/*
 * Checks the converters that turn loosely typed values into what the interface shows. Values and
 * parameters arrive as QVariant, and parameters are often texts that must be parsed first. The
 * main question in each test is what happens to a value of the wrong type: depending on the
 * converter it gives an empty text, a fallback, the value unchanged or an InvalidCastException.
 */
#include "gui/common/ValueConverters.hpp"

#include "engine/common/TorrentState.hpp"
#include "gui/common/InvalidCastException.hpp"
#include "gui/common/Resources.hpp"

#include <QDateTime>
#include <gtest/gtest.h>

using Kelvane::GUI::Common::ConverterChain;
using Kelvane::GUI::Common::ValueConverters;

TEST(ValueConvertersTest, TruncationTakesItsLengthFromTheParameter) {
    // The length counts only the kept characters and the dots come on top: 5 kept plus ".." makes
    // 7, as long as the original.
    EXPECT_EQ(ValueConverters::StringTruncate("abcdefg", "5").toString(), "abcde..");
    EXPECT_EQ(ValueConverters::StringTruncate("abc", "5").toString(), "abc");
    // A parameter that is not a number leaves the text whole.
    EXPECT_EQ(ValueConverters::StringTruncate("abcdefg", "x").toString(), "abcdefg");
    EXPECT_TRUE(ValueConverters::StringTruncate(QVariant(), "3").isNull());
    // The reverse form keeps the end of the text and puts three dots in front, not two.
    EXPECT_EQ(ValueConverters::ReverseStringTruncate("abcdefg", "3").toString(), "...efg");
}

TEST(ValueConvertersTest, SizesAndSpeedsAcceptIntegersAndNullOnly) {
    EXPECT_EQ(ValueConverters::FileSize(QVariant(qlonglong(512))), "0.50 kB");
    EXPECT_EQ(ValueConverters::FileSize(QVariant(1073741825LL)), "1.00 GB");
    EXPECT_EQ(ValueConverters::FileSize(QVariant()), "0.00 kB");
    // A text is refused even when it holds digits, whereas null counts as zero.
    EXPECT_EQ(ValueConverters::FileSize(QVariant("12")), "");
    EXPECT_EQ(ValueConverters::TransferSpeed(QVariant()), "0.00 kB/s");
    EXPECT_EQ(ValueConverters::TransferSpeed(QVariant(2048)), "2.00 kB/s");
    EXPECT_EQ(ValueConverters::TransferSpeed(QVariant("fast")), "");
}

TEST(ValueConvertersTest, PrioritiesWithoutATextGiveEmpty) {
    using Kelvane::Common::Priority;
    using Kelvane::GUI::Common::Resources;
    EXPECT_EQ(ValueConverters::PriorityText(Priority::Normal), Resources::GetString("PriorityNormal"));
    EXPECT_EQ(ValueConverters::PriorityText(Priority::DoNotDownload),
              Resources::GetString("PriorityDoNotDownload"));
    EXPECT_EQ(ValueConverters::PriorityText(Priority::Lowest), "");
    EXPECT_EQ(ValueConverters::PriorityText(Priority::Highest), "");
    // A null value is shown as DoNotDownload, unlike Lowest and Highest, which give an empty text.
    EXPECT_EQ(ValueConverters::PriorityValue(QVariant()), Resources::GetString("PriorityDoNotDownload"));
}

TEST(ValueConvertersTest, SmallConvertersTable) {
    EXPECT_FALSE(ValueConverters::BooleanNegation(true));
    // A value that is not a boolean counts as false, so its negation is true.
    EXPECT_TRUE(ValueConverters::BooleanNegation("x"));
    EXPECT_TRUE(ValueConverters::BooleanToVisibility(true));
    // The integer 1 is not taken as true; only a real boolean is.
    EXPECT_FALSE(ValueConverters::BooleanToVisibility(1));
    EXPECT_EQ(ValueConverters::SliderValue(59), "00:59");
    EXPECT_EQ(ValueConverters::SliderValue(3600), "01:00:00");
    // The sum 4 - 10 = -6 is raised to 0.
    EXPECT_EQ(ValueConverters::PositiveAddition(4, "-10").toInt(), 0);
    EXPECT_EQ(ValueConverters::PositiveAddition(4, "10").toInt(), 14);
    EXPECT_DOUBLE_EQ(ValueConverters::PositiveAddition(1.5, "2.5").toDouble(), 4.0);
    // A value that is not a number comes back untouched.
    EXPECT_EQ(ValueConverters::PositiveAddition("s", "2").toString(), "s");
    EXPECT_TRUE(ValueConverters::NonEmptyStringToBoolean("a"));
    EXPECT_FALSE(ValueConverters::NonEmptyStringToBoolean("  "));
    EXPECT_FALSE(ValueConverters::NonEmptyStringToBoolean(5));
    EXPECT_DOUBLE_EQ(ValueConverters::Volume(0.5), 50.0);
    EXPECT_DOUBLE_EQ(ValueConverters::VolumeBack(50), 0.5);
    EXPECT_EQ(ValueConverters::SelectedItemBrush(false, Qt::blue), QColor(76, 76, 76));
    // Here a non-boolean throws, while the visibility converter treats it as false.
    EXPECT_THROW(ValueConverters::SelectedItemBrush(1, Qt::blue), Kelvane::GUI::Common::InvalidCastException);
    EXPECT_THROW(ValueConverters::DateTime("today"), Kelvane::GUI::Common::InvalidCastException);
    EXPECT_FALSE(ValueConverters::DateTime(QDateTime::currentDateTime()).isEmpty());
}

TEST(ValueConvertersTest, PeerAvailabilityThresholds) {
    // The parameter holds a lower and an upper limit, and both must be exceeded, not just reached:
    // 6 > 5 is green, 3 > 2 is yellow, and 2 is still red.
    EXPECT_EQ(ValueConverters::PeerAvailabilityToColor(6, "2,5"), QColor(0x90, 0xEE, 0x90));
    EXPECT_EQ(ValueConverters::PeerAvailabilityToColor(3, "2,5"), QColor(Qt::yellow));
    EXPECT_EQ(ValueConverters::PeerAvailabilityToColor(2, "2,5"), QColor(Qt::red));
    // White is the fallback when a limit is absent or unreadable, or when the value is not a
    // number.
    EXPECT_EQ(ValueConverters::PeerAvailabilityToColor(6, "2"), QColor(Qt::white));
    EXPECT_EQ(ValueConverters::PeerAvailabilityToColor(6, "2,x"), QColor(Qt::white));
    EXPECT_EQ(ValueConverters::PeerAvailabilityToColor("6", "2,5"), QColor(Qt::white));
}

TEST(ValueConvertersTest, ErrorStateAndGridLength) {
    const int error = static_cast<int>(Kelvane::Common::TorrentState::Error);
    const int seeding = static_cast<int>(Kelvane::Common::TorrentState::Seeding);
    EXPECT_TRUE(ValueConverters::ErrorStateToVisibility(error, QVariant()));
    EXPECT_FALSE(ValueConverters::ErrorStateToVisibility(seeding, QVariant()));
    // The parameter "true", in either case, inverts the answer, so the error state is hidden and
    // the others show.
    EXPECT_FALSE(ValueConverters::ErrorStateToVisibility(error, "TRUE"));
    EXPECT_TRUE(ValueConverters::ErrorStateToVisibility(seeding, "true"));
    // For false the result is -1 whatever width the parameter names.
    EXPECT_DOUBLE_EQ(ValueConverters::BooleanToGridLength(false, "300"), -1);
    EXPECT_DOUBLE_EQ(ValueConverters::BooleanToGridLength(true, "300"), 300);
    // For true the width has to parse; there is no fallback.
    EXPECT_ANY_THROW(ValueConverters::BooleanToGridLength(true, "x"));
}

TEST(ValueConvertersTest, ChainAppliesInOrder) {
    ConverterChain chain;
    // A chain without converters returns its input unchanged.
    EXPECT_EQ(chain.Convert("same", {}).toString(), "same");
    chain.Converters().push_back([](const QVariant& v, const QVariant&) { return QVariant(v.toInt() + 1); });
    chain.Converters().push_back([](const QVariant& v, const QVariant&) { return QVariant(v.toInt() * 10); });
    // The order shows in the result: (1 + 1) * 10 = 20, while the reverse would give 1 * 10 + 1 =
    // 11.
    EXPECT_EQ(chain.Convert(1, {}).toInt(), 20);
}
