/*
 * Checks how a range of a bit field becomes the filled parts of a bar. Bits turns a list of ones
 * and zeros into a field, BitFieldBar::Bitfield turns a field with a first and last index into
 * intervals measured in bar widths, and CreateBarGeometry scales those to rectangles. The last
 * test sends the same data through a live bar, which needs both the intervals and a width before
 * it holds rectangles.
 */
#include "gui/controls/BitFieldBar.hpp"

#include <gtest/gtest.h>

using Kelvane::Common::BitField;
using Kelvane::GUI::Controls::BitFieldBar;
using Interval = BitFieldBar::Interval;

namespace {
BitField Bits(std::initializer_list<int> bits) {
    BitField field(static_cast<int>(bits.size()));
    int i = 0;
    for (int b : bits)
        field.Set(i++, b != 0);
    return field;
}
} // namespace

TEST(BitFieldBarTest, IntervalsFollowTheRunsOfSetBits) {
    const BitField whole = Bits({1, 1, 0, 0, 1, 1, 1, 1});
    // The divisor is last minus first index, 7, not the 8 bits: the run over bits 0 and 1 ends at
    // 2/7, and the run from bit 4 starts at 4/7.
    EXPECT_EQ(BitFieldBar::Bitfield(&whole, 0, 7).Intervals(),
              (std::vector<Interval>{{0.0, 2.0 / 7}, {4.0 / 7, 1.0}}));
    // A range inside a larger field: windows are span pieces wide from the
    // current index, so a run past the end reaches beyond 1.
    const BitField part = Bits({0, 0, 1, 1, 0, 0, 1, 1});
    EXPECT_EQ(BitFieldBar::Bitfield(&part, 2, 5).Intervals(),
              (std::vector<Interval>{{0.0, 2.0 / 3}, {4.0 / 3, 1.0}}));
    const BitField none = Bits({0, 0, 0});
    EXPECT_TRUE(BitFieldBar::Bitfield(&none, 0, 2).Intervals().empty());
}

TEST(BitFieldBarTest, UnusableInputGivesNoIntervals) {
    const BitField field = Bits({1, 1, 1});
    const BitField empty(0);
    EXPECT_TRUE(BitFieldBar::Bitfield(nullptr, 0, 2).Intervals().empty());
    EXPECT_TRUE(BitFieldBar::Bitfield(&empty, 0, 0).Intervals().empty());
    EXPECT_TRUE(BitFieldBar::Bitfield(&field, -1, 2).Intervals().empty());
    // The last index is inclusive, so 2 is the highest usable one for three bits and 3 is already
    // outside.
    EXPECT_TRUE(BitFieldBar::Bitfield(&field, 0, 3).Intervals().empty());
    // One piece: a full or an empty bar, never a division by zero.
    const BitField one = Bits({1});
    EXPECT_EQ(BitFieldBar::Bitfield(&one, 0, 0).Intervals(), (std::vector<Interval>{{0.0, 1.0}}));
}

TEST(BitFieldBarTest, GeometryFollowsTheSizeAndEveryNewObject) {
    const BitField whole = Bits({1, 1, 0, 0, 1, 1, 1, 1});
    auto intervals = std::make_shared<const BitFieldBar::Bitfield>(&whole, 0, 7);
    EXPECT_TRUE(BitFieldBar::CreateBarGeometry(intervals.get(), 0, 10).isEmpty());
    // At width 700 one seventh is 100 units, so 2/7 ends at 200 and 4/7 begins at 400.
    const auto rectangles = BitFieldBar::CreateBarGeometry(intervals.get(), 700, 10);
    ASSERT_EQ(rectangles.size(), 2);
    EXPECT_DOUBLE_EQ(rectangles[0].right(), 200);
    EXPECT_DOUBLE_EQ(rectangles[1].left(), 400);

    BitFieldBar bar;
    int rebuilt = 0;
    QObject::connect(&bar, &BitFieldBar::DataChanged, [&] { ++rebuilt; });
    bar.SetBitField(intervals);
    EXPECT_EQ(bar.RectangleCount(), 0); // no width yet
    bar.setSize(QSizeF(700, 10));
    EXPECT_EQ(bar.RectangleCount(), 2);
    // Setting the size may have signalled too, so only the difference from here on counts.
    const int before = rebuilt;
    bar.SetBitField(std::make_shared<const BitFieldBar::Bitfield>(&whole, 0, 7));
    EXPECT_EQ(rebuilt, before + 1);
}
