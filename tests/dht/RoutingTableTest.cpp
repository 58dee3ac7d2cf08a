/*
 * Exercises the bucket and the table that sorts nodes by id range. A bucket takes nodes until it
 * is full and then gives up a place only if a node in it has gone bad; the table answers a full
 * bucket by splitting it, but just where the local id lies. The tests place ids by their first or
 * last byte, so the halving of the range can be followed by hand. The nodes never touch the
 * network.
 */
#include "dht/RoutingTable.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Dht;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

std::shared_ptr<Node> NodeWith(std::vector<std::uint8_t> id, int port = 6881) {
    return std::make_shared<Node>(NodeId(id), IPEndPoint(IPAddress::Parse("127.0.0.7"), port));
}

// The first byte picks the region of the id space, the last one tells apart ids crowded near its
// start: Id(0, 7) is the number 7, Id(0x80) is 2^159.
std::vector<std::uint8_t> Id(std::uint8_t first, std::uint8_t last = 0) {
    std::vector<std::uint8_t> id(20, 0);
    id[0] = first;
    id[19] = last;
    return id;
}

// Port 0 marks a node that Add would refuse; as the table's own node it is passed to the
// constructor.
std::shared_ptr<Node> Local(std::uint8_t first) {
    return NodeWith(Id(first), 0);
}

TEST(BucketTest, AFullBucketReplacesOnlyItsLastBadNode) {
    Bucket bucket(NodeId::Minimum(), NodeId::End());
    std::vector<std::shared_ptr<Node>> nodes;
    for (std::uint8_t i = 0; i < 8; ++i) {
        nodes.push_back(NodeWith(Id(i)));
        ASSERT_TRUE(bucket.Add(nodes.back()));
    }
    // None of the eight has failed yet, so nothing may be replaced and the ninth is turned away.
    EXPECT_FALSE(bucket.Add(NodeWith(Id(100))));
    nodes[2]->FailedCount = Node::MaxFailures;
    // Two bad nodes, at positions 2 and 6, show which one goes: the later.
    nodes[6]->FailedCount = Node::MaxFailures;
    auto fresh = NodeWith(Id(101));
    ASSERT_TRUE(bucket.Add(fresh));
    ASSERT_EQ(bucket.Nodes().size(), 8u);
    // The newcomer goes to the end and does not take over slot 6.
    EXPECT_EQ(bucket.Nodes().back(), fresh);
    EXPECT_NE(std::find(bucket.Nodes().begin(), bucket.Nodes().end(), nodes[2]), bucket.Nodes().end());
    EXPECT_EQ(std::find(bucket.Nodes().begin(), bucket.Nodes().end(), nodes[6]), bucket.Nodes().end());

    Bucket three(NodeId::Minimum(), NodeId::Maximum());
    for (std::uint8_t i = 0; i < 3; ++i)
        three.Add(NodeWith(Id(i)));
    // The two spaces before "Max" belong to the expected text.
    EXPECT_EQ(three.ToString(), "Count: 3 Min: 0  Max: " + NodeId::Maximum().ToString());
}

TEST(RoutingTableTest, OnlyTheBucketOfTheLocalIdSplits) {
    RoutingTable table(Local(0x01)); // in the lower half
    for (std::uint8_t i = 0; i < 8; ++i)
        ASSERT_TRUE(table.Add(NodeWith(Id(0x80 + i))));
    // Full: the ninth splits the whole-space bucket; the upper half is full
    // of nodes, the lower takes nodes near us.
    EXPECT_FALSE(table.Add(NodeWith(Id(0x90))));
    // The split falls at 2^159, the value of Id(0x80). All eight nodes and the refused 0x90 lie at
    // or above it, the local id 0x01 below, so the split frees no room for 0x90.
    EXPECT_EQ(table.Buckets().size(), 2u);
    EXPECT_TRUE(table.Add(NodeWith(Id(0x02))));
    // Eight in the upper half and 0x02 in the lower; the refused 0x90 must not be counted.
    EXPECT_EQ(table.CountNodes(), 9);
    // The upper half holds no local id: no further split, no room.
    EXPECT_FALSE(table.Add(NodeWith(Id(0xF0))));
    // Ranges are half-open and in order: each Max is the next Min, so no id falls between two
    // buckets or into both. The last one ends at End.
    for (std::size_t i = 1; i < table.Buckets().size(); ++i)
        EXPECT_EQ(table.Buckets()[i - 1].Max(), table.Buckets()[i].Min());
    EXPECT_EQ(table.Buckets().back().Max(), NodeId::End());
}

TEST(RoutingTableTest, SplitsStopAtRangesOfEightIds) {
    RoutingTable table(Local(0));
    // Ids 1 .. 60 crowd around local id 0, so the table splits down to its
    // smallest ranges; every id still finds its bucket.
    for (std::uint8_t i = 1; i <= 60; ++i)
        table.Add(NodeWith(Id(0, i)));
    for (const auto& bucket : table.Buckets()) {
        EXPECT_LE(bucket.Nodes().size(), Bucket::MaxCapacity);
        // Max - Min is the number of ids in a range. A range of eight can never hold more than a
        // full bucket, so splitting it further would gain nothing.
        EXPECT_GE(bucket.Max() - bucket.Min(), NodeId(std::vector<std::uint8_t>{8}));
    }
    // Halving 2^160 157 times leaves 8, so the bucket around local id 0 covers ids 0 to 7.
    EXPECT_EQ(table.Buckets().front().Max(), NodeId(std::vector<std::uint8_t>{8}));
    EXPECT_EQ(table.FindNode(NodeId(Id(0, 7)))->Id, NodeId(Id(0, 7)));
}

TEST(RoutingTableTest, RefusesDuplicatesOurselvesPortZeroAndTakesTheTopId) {
    auto local = Local(0x40);
    RoutingTable table(local);
    auto first = NodeWith(Id(0x10), 1000);
    ASSERT_TRUE(table.Add(first));
    // A known id is refused even with a new port, and the stored endpoint stays: another sender
    // cannot redirect an entry by claiming its id.
    EXPECT_FALSE(table.Add(NodeWith(Id(0x10), 2000)));
    EXPECT_EQ(table.FindNode(NodeId(Id(0x10)))->EndPoint.Port, 1000);
    EXPECT_FALSE(table.Add(NodeWith(Id(0x40), 3000)));
    EXPECT_FALSE(table.Add(NodeWith(Id(0x20), 0)));
    // Twenty 0xFF bytes are End - 1, the last id inside the final half-open range.
    auto top = NodeWith(std::vector<std::uint8_t>(20, 0xFF));
    EXPECT_TRUE(table.Add(top));
    EXPECT_EQ(table.FindNode(top->Id), top);
    // Just the 0x10 and the top id were taken; the local node is not counted.
    EXPECT_EQ(table.CountNodes(), 2);
    EXPECT_THROW(table.Add(nullptr), Kelvane::Platform::ArgumentNullException);
}

TEST(RoutingTableTest, GetClosestGivesTheNearestEightInOrder) {
    RoutingTable table(Local(0x00));
    for (std::uint8_t i = 0; i < 3; ++i)
        table.Add(NodeWith(Id(0x80 | i)));
    // With fewer than eight nodes known, all of them come back.
    EXPECT_EQ(table.GetClosest(NodeId(Id(0x80))).size(), 3u);

    RoutingTable wide(NodeWith(Id(0x00, 0x01), 0));
    for (std::uint8_t i = 1; i <= 20; ++i)
        wide.Add(NodeWith(Id(static_cast<std::uint8_t>(i * 12))));
    const NodeId target(Id(100));
    const auto closest = wide.GetClosest(target);
    ASSERT_EQ(closest.size(), 8u);
    // Nearness is XOR, not difference. By first byte, 72 ^ 100 = 44 but 84 ^ 100 = 48, so 72 comes
    // before 84 although 84 is numerically closer.
    for (std::size_t i = 1; i < closest.size(); ++i)
        EXPECT_LT(closest[i - 1]->Id ^ target, closest[i]->Id ^ target);
    // Nothing left out is nearer than the eighth.
    for (const auto& bucket : wide.Buckets())
        for (const auto& node : bucket.Nodes())
            if (std::find(closest.begin(), closest.end(), node) == closest.end()) {
                EXPECT_GT(node->Id ^ target, closest.back()->Id ^ target);
            }
}

} // namespace
