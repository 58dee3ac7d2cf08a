/*
 * Checks that a flat byte string is treated as consecutive 20-byte piece hashes, compared by
 * index. Bad hash lengths and indexes must throw with the right parameter name, and not simply
 * count as a mismatch.
 */
#include "engine/common/PieceHashes.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Common;
using Kelvane::Platform::ArgumentException;
using Kelvane::Platform::ArgumentOutOfRangeException;

namespace {

std::vector<uint8_t> Filled(size_t count, uint8_t value) {
    return std::vector<uint8_t>(count, value);
}

} // namespace

TEST(PieceHashesTest, MatchesEachPieceByteForByte) {
    auto bytes = Filled(20, 1);
    auto second = Filled(20, 2);
    bytes.insert(bytes.end(), second.begin(), second.end());
    PieceHashes hashes(bytes);
    EXPECT_EQ(hashes.Count(), 2);
    EXPECT_TRUE(hashes.IsValid(Filled(20, 1), 0));
    EXPECT_TRUE(hashes.IsValid(Filled(20, 2), 1));
    EXPECT_FALSE(hashes.IsValid(Filled(20, 2), 0));
    auto almost = Filled(20, 2);
    // Differs in the last byte alone, so a comparison that stops early would be caught.
    almost[19] = 3;
    EXPECT_FALSE(hashes.IsValid(almost, 1));
}

TEST(PieceHashesTest, RefusesBadArguments) {
    PieceHashes hashes(Filled(40, 0));
    try {
        hashes.IsValid(Filled(19, 0), 0);
        ADD_FAILURE();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Hash must be 20 bytes in length");
        EXPECT_EQ(e.ParamName(), "hash");
    }
    // Forty bytes hold two hashes, so 0 and 1 are valid; the upper figure in the message is the
    // count.
    for (int index : {-1, 2}) {
        try {
            hashes.IsValid(Filled(20, 0), index);
            ADD_FAILURE() << index;
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_STREQ(e.what(), "hashIndex must be between 0 and 2");
            EXPECT_EQ(e.ParamName(), "hashIndex");
        }
    }
    // 30 is not a multiple of 20.
    EXPECT_THROW(PieceHashes(Filled(30, 0)), ArgumentException);
    EXPECT_EQ(PieceHashes().Count(), 0);
}
