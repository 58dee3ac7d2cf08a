/*
 * Pins down how a bit field packs into bytes, counts, combines, scans and compares its bits.
 * Several tests build fields through WithBits, then compare a result with literal bytes or with a
 * second field built bit by bit. Equality between two such fields also covers the spare bits past
 * the length, since an operation that left one set would break it. Random contents come from
 * generators with fixed seeds, so a failure repeats on the next run.
 */
#include "engine/common/BitField.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <random>
#include <vector>

using Kelvane::Common::BitField;
using Kelvane::Platform::ArgumentException;
using Kelvane::Platform::ArgumentOutOfRangeException;

namespace {

// Starts from a clear field and sets the listed positions. They must lie in 0 to length - 1,
// because Set throws on anything else.
BitField WithBits(int length, std::initializer_list<int> bits) {
    BitField field(length);
    for (int bit : bits)
        field.Set(bit, true);
    return field;
}

} // namespace

TEST(BitFieldTest, PackedFormIsMostSignificantBitFirst) {
    // Bit 0 is the top bit of the first byte, 0x80. Bit 9 is the second bit of the second byte,
    // 0x40.
    EXPECT_EQ(WithBits(10, {0, 9}).ToByteArray(), (std::vector<uint8_t>{0x80, 0x40}));
    // 33 bits fill four bytes and leave one bit, which sits at the top of a fifth byte as 0x80.
    EXPECT_EQ(BitField(33).SetAll(true).ToByteArray(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x80}));
    // Bits 7 and 31 end bytes 0 and 3 (0x01), bit 8 starts byte 1 (0x80), and bits 32 and 39 are
    // the two ends of byte 4 (0x81).
    EXPECT_EQ(WithBits(40, {7, 8, 31, 32, 39}).ToByteArray(),
              (std::vector<uint8_t>{0x01, 0x80, 0x00, 0x01, 0x81}));
    EXPECT_TRUE(BitField(0).ToByteArray().empty());

    // Set bits beyond Length in the last byte are dropped, not reported.
    const std::vector<uint8_t> ones{0xFF, 0xFF};
    BitField field(10);
    field.FromArray(ones, 0);
    EXPECT_EQ(field.TrueCount(), 10);
    EXPECT_TRUE(field.AllTrue());
    // Only bits 8 and 9 of the second byte belong to the field, so 0xFF comes back as 0xC0.
    EXPECT_EQ(field.ToByteArray(), (std::vector<uint8_t>{0xFF, 0xC0}));
    EXPECT_EQ(field, BitField(10).SetAll(true));
}

TEST(BitFieldTest, PackedFormRoundTripsAtEveryLength) {
    std::mt19937 random(7);
    // Lengths 0 to 70 cross the 8, 32 and 64 bit boundaries, with both full and partly used last
    // bytes.
    for (int length = 0; length <= 70; ++length) {
        BitField field(length);
        for (int i = 0; i < length; ++i)
            field.Set(i, random() % 2 == 1);
        // One guard byte stands on each side of the packed bytes. Writing at offset 1 must leave
        // both at 0xAA; at length 0 the buffer is just the two guards.
        std::vector<uint8_t> buffer(field.LengthInBytes() + 2, 0xAA);
        field.ToByteArray(buffer, 1);
        EXPECT_EQ(buffer.front(), 0xAA);
        EXPECT_EQ(buffer.back(), 0xAA);
        BitField back(length);
        back.FromArray(buffer, 1);
        EXPECT_EQ(back, field) << length;
        EXPECT_EQ(back.TrueCount(), field.TrueCount());
    }
}

TEST(BitFieldTest, ShortBuffersAndBadIndicesAreRefused) {
    // 17 bits need three bytes, so a two-byte buffer is one short.
    BitField field(17);
    std::vector<uint8_t> small(2);
    EXPECT_THROW(field.ToByteArray(small, 0), ArgumentOutOfRangeException);
    EXPECT_THROW(field.FromArray(small, 0), ArgumentOutOfRangeException);
    std::vector<uint8_t> three(3, 0xFF);
    // Room is counted from the offset: three bytes read from offset 1 leave two, and offset 100
    // starts past the end.
    EXPECT_THROW(field.FromArray(three, 1), ArgumentOutOfRangeException);
    EXPECT_THROW(field.FromArray(three, 100), ArgumentOutOfRangeException);
    EXPECT_EQ(field.TrueCount(), 0); // unchanged by a failed read

    // 17 is the first index past the end, and negative indices do not wrap round.
    for (int index : {-1, 17, 1000}) {
        EXPECT_THROW(field.Get(index), ArgumentOutOfRangeException);
        EXPECT_THROW(field.Set(index, true), ArgumentOutOfRangeException);
    }
    EXPECT_THROW(BitField(-1), ArgumentOutOfRangeException);
    // A start of -32 is refused, whereas the scan test further down passes starts as low as -31
    // and has them treated as 0.
    EXPECT_THROW(field.FirstTrue(-32, 5), ArgumentOutOfRangeException);
}

TEST(BitFieldTest, PackedLengthOfTheLargestFields) {
    // Length + 7 does not fit an int there; a fast-resume record may claim
    // such a length, so the packed size is worked out without overflowing.
    BitField largest(INT_MAX);
    // 2147483647 bits are 268435455 full bytes and 7 bits over, so one more byte is needed.
    EXPECT_EQ(largest.LengthInBytes(), 268435456);
    // INT_MAX - 7 is the last length to which 7 can be added within an int. It is exactly 8 *
    // 268435455, so nothing is rounded up.
    EXPECT_EQ(BitField(INT_MAX - 7).LengthInBytes(), 268435455);
    std::vector<uint8_t> small(16);
    EXPECT_THROW(largest.FromArray(small, 0), ArgumentOutOfRangeException);
    EXPECT_THROW(largest.ToByteArray(small, 0), ArgumentOutOfRangeException);
}

TEST(BitFieldTest, TrueCountStaysExact) {
    BitField field(12);
    // The count must move only when a bit really changes: setting 3 twice counts once, and
    // clearing the already clear 9 takes nothing away. That leaves 3, 5 and 7, or 3 of 12 bits, 25
    // percent.
    field.Set(3, true).Set(3, true).Set(5, true).Set(7, true).Set(9, false);
    EXPECT_EQ(field.TrueCount(), 3);
    EXPECT_DOUBLE_EQ(field.PercentComplete(), 25.0);
    field.Set(3, false).Set(3, false);
    EXPECT_EQ(field.TrueCount(), 2);
    // With no bits the percentage is 0 out of 0, hence NaN rather than 0 or 100, while AllTrue
    // holds because no bit is false.
    EXPECT_TRUE(std::isnan(BitField(0).PercentComplete()));
    EXPECT_TRUE(BitField(0).AllTrue());
    // 65 is not a multiple of a byte or a wider word, so setting whole words without masking the
    // last one would count too many.
    EXPECT_EQ(BitField(65).SetAll(true).TrueCount(), 65);
    EXPECT_TRUE(BitField(65).SetAll(true).SetAll(false).AllFalse());
}

TEST(BitFieldTest, NotKeepsSpareBitsClear) {
    BitField field = WithBits(10, {1, 2, 3});
    field.Not();
    EXPECT_EQ(field.TrueCount(), 7);
    EXPECT_EQ(field.ToString(), "T F F F T T T T T T");
    // Equal to the same bits set one by one, so the spare bits are clear.
    EXPECT_EQ(field, WithBits(10, {0, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(field.GetHashCode(), WithBits(10, {0, 4, 5, 6, 7, 8, 9}).GetHashCode());
    // Bits 4 to 9 are set and the end is cut to 9. A scan that ran into the clear spare bits would
    // answer 10 instead of -1.
    EXPECT_EQ(field.FirstFalse(4, 100), -1);
    EXPECT_EQ(field.ToByteArray(), (std::vector<uint8_t>{0x8F, 0xC0}));
}

TEST(BitFieldTest, LogicalOperationsWorkInPlace) {
    const BitField a = WithBits(40, {0, 5, 33, 39});
    const BitField b = WithBits(40, {5, 6, 39});
    EXPECT_EQ(BitField(40).CopyFrom(a).And(b), WithBits(40, {5, 39}));
    EXPECT_EQ(BitField(40).CopyFrom(a).Or(b), WithBits(40, {0, 5, 6, 33, 39}));
    // NAnd removes from the field the bits set in the argument: {0, 5, 33, 39} without {5, 6, 39}
    // leaves {0, 33}. It is not the complement of And, which would also set the positions clear in
    // both.
    EXPECT_EQ(BitField(40).CopyFrom(a).NAnd(b), WithBits(40, {0, 33}));
    EXPECT_EQ(BitField(40).CopyFrom(a).NAnd(b).TrueCount(), 2);
    EXPECT_EQ(b, WithBits(40, {5, 6, 39})); // the other is left alone

    BitField other(41);
    // The list compiles only while the four members share one signature, as its element type is
    // deduced from them.
    for (auto op : {&BitField::And, &BitField::Or, &BitField::NAnd, &BitField::CopyFrom}) {
        BitField copy = a;
        try {
            (copy.*op)(other);
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), "BitFields are of different lengths");
            EXPECT_EQ(e.ParamName(), "value");
        }
        // The lengths must be compared before any bit is written, so a refused operation leaves
        // the field as it was.
        EXPECT_EQ(copy, a);
    }
}

TEST(BitFieldTest, ScansFindTheFirstMatchInTheRange) {
    BitField empty(64);
    EXPECT_EQ(empty.FirstTrue(), -1);
    EXPECT_EQ(empty.FirstFalse(), 0);
    EXPECT_EQ(BitField(0).FirstTrue(), -1);
    EXPECT_EQ(BitField(0).FirstFalse(), -1);

    const BitField only32 = WithBits(70, {32});
    // The end of the range is inclusive: stopping at 31 misses bit 32, stopping at 32 finds it.
    EXPECT_EQ(only32.FirstTrue(0, 31), -1);
    EXPECT_EQ(only32.FirstTrue(0, 32), 32);
    EXPECT_EQ(only32.FirstTrue(33, 1000), -1);
    // A start slightly below zero counts as 0, and an end past the length is cut to the last bit.
    EXPECT_EQ(only32.FirstTrue(-5, 1000), 32);

    // Brute force against Get over many ranges.
    std::mt19937 random(3);
    BitField field(100);
    for (int i = 0; i < 100; ++i)
        field.Set(i, random() % 5 == 0);
    // Starts run from -31 to 104 and ends begin two below the start, so ranges that are empty or
    // lie past bit 99 are tried too; both scans must give -1 for them.
    for (int start = -31; start < 105; start += 3)
        for (int end = start - 2; end < 110; end += 5) {
            int firstTrue = -1, firstFalse = -1;
            // Clamps the range the way the scans are expected to, then keeps the first hit of each
            // kind.
            for (int i = std::max(start, 0); i <= std::min(end, 99); ++i) {
                if (firstTrue < 0 && field.Get(i))
                    firstTrue = i;
                if (firstFalse < 0 && !field.Get(i))
                    firstFalse = i;
            }
            EXPECT_EQ(field.FirstTrue(start, end), firstTrue) << start << ".." << end;
            EXPECT_EQ(field.FirstFalse(start, end), firstFalse) << start << ".." << end;
        }
}

TEST(BitFieldTest, EqualityTextAndEnumeration) {
    EXPECT_EQ(WithBits(3, {1}).ToString(), "F T F");
    EXPECT_EQ(BitField(0).ToString(), "");
    EXPECT_EQ(WithBits(50, {3, 40}), WithBits(50, {3, 40}));
    EXPECT_EQ(WithBits(50, {3, 40}).GetHashCode(), WithBits(50, {3, 40}).GetHashCode());
    EXPECT_FALSE(WithBits(50, {3, 40}) == WithBits(50, {3}));
    EXPECT_FALSE(WithBits(10, {3}) == WithBits(12, {3})); // same words, other length

    std::vector<bool> bits;
    for (bool bit : WithBits(4, {0, 3}))
        bits.push_back(bit);
    EXPECT_EQ(bits, (std::vector<bool>{true, false, false, true}));
}
