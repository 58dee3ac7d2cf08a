/*
 * Covers the life of a DHT node record: how its state follows from failures and the time it was
 * last seen, how it is packed to and parsed from compact and bencoded forms, and how the nearest
 * candidates are picked from a set. Nodes are plain objects here, with no socket or routing table
 * behind them, so each test sets the fields it needs directly.
 */
#include "dht/Node.hpp"

#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Dht;
using namespace Kelvane::BEncoding;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

// Every id byte has the same value, so a larger fill means a larger id and, from target 0, a
// larger distance.
std::shared_ptr<Node> NodeAt(std::uint8_t fill, int port = 6881) {
    return std::make_shared<Node>(NodeId(std::vector<std::uint8_t>(20, fill)),
                                  IPEndPoint(IPAddress::Parse("127.0.0.5"), port));
}

TEST(NodeTest, StateFollowsFailuresAndLastSeen) {
    // One fixed instant serves both as the base of LastSeen and as the argument of State, so the
    // 15 minute case lies exactly on the border and cannot drift while the test runs.
    const auto now = Node::Clock::now();
    struct Case {
        int failed;
        std::optional<std::chrono::seconds> seenAgo;
        NodeState expected;
    } cases[] = {
        {4, std::chrono::seconds(1), NodeState::Bad},
        {3, std::nullopt, NodeState::Unknown},
        {0, std::chrono::seconds(60), NodeState::Good},
        {0, std::chrono::minutes(15), NodeState::Questionable},
    };
    // Four failures make a node Bad even though it was seen a second ago, so failures are weighed
    // before the time. Three failures without a sighting are still Unknown, and an age of exactly
    // 15 minutes already counts as Questionable.
    for (const auto& c : cases) {
        auto node = NodeAt(1);
        node->FailedCount = c.failed;
        if (c.seenAgo)
            node->LastSeen = now - *c.seenAgo;
        EXPECT_EQ(node->State(now), c.expected) << c.failed;
    }
    auto node = NodeAt(1);
    node->FailedCount = 3;
    // Seen has to clear the failures as well as set the time; otherwise one more failure would
    // turn a node that has just answered Bad.
    node->Seen();
    EXPECT_EQ(node->FailedCount, 0);
    EXPECT_EQ(node->State(), NodeState::Good);
}

TEST(NodeTest, CompactFormsRoundTripWithBigEndianPort) {
    auto node = NodeAt(0xAB, 6881);
    const auto endpoint = node->CompactEndpoint();
    ASSERT_EQ(endpoint.Size(), 6u);
    EXPECT_EQ(endpoint.Bytes()[0], 127);
    EXPECT_EQ(endpoint.Bytes()[3], 5);
    // Port 6881 is 0x1AE1, high byte first: 0x1A * 256 + 0xE1 = 6656 + 225.
    EXPECT_EQ(endpoint.Bytes()[4], 0x1A);
    EXPECT_EQ(endpoint.Bytes()[5], 0xE1);

    auto list = Node::CompactNode({node, NodeAt(0x01, 1)});
    // Each record is a 20-byte id, 4 address bytes and 2 port bytes: 2 * 26 = 52.
    ASSERT_EQ(list.Size(), 52u);
    std::vector<std::uint8_t> bytes = list.ToBytes();
    bytes.push_back(9); // a trailing partial record is ignored
    const auto nodes = Node::FromCompactNode(bytes);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->Id, node->Id);
    EXPECT_EQ(nodes[0]->EndPoint, node->EndPoint);
    EXPECT_EQ(nodes[1]->EndPoint.Port, 1);
    // Parsing a node out of a message is no sign of life, so it starts as Unknown.
    EXPECT_EQ(nodes[0]->State(), NodeState::Unknown);
    // From offset 30 just 23 of the 53 bytes remain, less than one record.
    EXPECT_THROW(Node::FromCompactNode(bytes, 30), Kelvane::Platform::ArgumentOutOfRangeException);
}

TEST(NodeTest, BEncodedNodesSkipWhatCannotBeUsed) {
    BEncodedList nodes{
        std::make_shared<BEncodedList>(BEncodedList{std::make_shared<BEncodedString>("127.0.0.9"),
                                                    std::make_shared<BEncodedNumber>(7000)}),
        std::make_shared<BEncodedString>("not a list"),
        std::make_shared<BEncodedList>(
            BEncodedList{std::make_shared<BEncodedString>("127.0.0.9"), std::make_shared<BEncodedNumber>(0)}),
        std::make_shared<BEncodedList>(BEncodedList{std::make_shared<BEncodedString>("no such host.invalid"),
                                                    std::make_shared<BEncodedNumber>(7000)}),
    };
    const auto found = Node::FromBEncodedNodes(nodes);
    // Only the first entry survives: the others are a bare string, a port of 0 and a host name
    // that does not resolve. A bad entry is skipped and does not end the loop.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->EndPoint.ToString(), "127.0.0.9:7000");
}

TEST(NodeTest, CloserNodesKeepTheNearestOfTheLimit) {
    // With target 0 the XOR distance of a node equals its id.
    const NodeId target(std::vector<std::uint8_t>(20, 0));
    // Sorted by distance, with the node's id as the value, so begin() is the nearest and the last
    // entry is the one to push out.
    std::map<NodeId, NodeId> current;
    std::vector<std::shared_ptr<Node>> offered;
    for (std::uint8_t i = 10; i > 0; --i)
        offered.push_back(NodeAt(i));
    const auto first = Node::CloserNodes(target, current, offered, 3);
    // 10, 9, 8 enter; then each nearer one pushes out the farthest.
    EXPECT_EQ(first.size(), 10u);
    ASSERT_EQ(current.size(), 3u);
    EXPECT_EQ(current.begin()->second, NodeAt(1)->Id);
    // Known ids and farther ones are not offered again.
    EXPECT_TRUE(Node::CloserNodes(target, current, {NodeAt(1), NodeAt(50)}, 3).empty());
}

} // namespace
