/*
 * Checks node ids as unsigned big-endian numbers that also remember the bytes they came from.
 * Short ids built by Of keep the expected values readable, while Minimum, Maximum and End pin the
 * borders of the 160-bit space.
 */
#include "dht/NodeId.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <vector>

using Kelvane::Dht::NodeId;

namespace {

NodeId Of(std::vector<std::uint8_t> bytes) {
    return NodeId(bytes);
}

TEST(NodeIdTest, ValueIsTheBytesBigEndianAndTheBytesAreKept) {
    const NodeId id = Of({0, 0, 1, 2});
    EXPECT_EQ(id.ToString(), "258");
    ASSERT_EQ(id.Bytes().size(), 4u);
    EXPECT_EQ(id.Bytes()[0], 0);
    EXPECT_EQ(id.Bytes()[3], 2);
    // Leading zero bytes stay in Bytes() but do not count in comparison.
    EXPECT_EQ(id, Of({1, 2}));
    EXPECT_EQ(NodeId().ToString(), "0");
    EXPECT_EQ(NodeId::Maximum().ToString(), "1461501637330902918203684832716283019655932542975");
    EXPECT_EQ(NodeId::End().ToString(), "1461501637330902918203684832716283019655932542976");
}

TEST(NodeIdTest, ArithmeticIsExact) {
    // 0x0FF0 ^ 0xFF00 = 0xF0F0.
    EXPECT_EQ((Of({0x0F, 0xF0}) ^ Of({0xFF, 0x00})).ToString(), std::to_string(0xF0F0));
    EXPECT_EQ((NodeId::Maximum() + Of({1})), NodeId::End());
    // Half of 2^160 is 2^159, the point where a whole-space range divides.
    EXPECT_EQ(((NodeId::Minimum() + NodeId::End()) / 2).ToString(),
              "730750818665451459101842416358141509827966271488");
    EXPECT_EQ((NodeId::End() - Of({1})), NodeId::Maximum());
    // Ids have no negative values, so 1 - 2 throws.
    EXPECT_THROW(Of({1}) - Of({2}), Kelvane::Platform::ArgumentException);
    // 256 against 255 + 2 = 257: the sum has to carry into a second byte.
    EXPECT_LT(Of({1, 0}), Of({0xFF}) + Of({2}));
    EXPECT_GT(NodeId::End(), NodeId::Maximum());
}

TEST(NodeIdTest, CreateGivesTwentyRandomBytes) {
    const NodeId a = NodeId::Create();
    const NodeId b = NodeId::Create();
    EXPECT_EQ(a.Bytes().size(), 20u);
    EXPECT_NE(a, b);
    EXPECT_LT(a, NodeId::End());
}

} // namespace
