// A contact of the DHT: its id, its UDP endpoint (IPv4), how many of our
// queries it left unanswered since it was last heard, when that was, and the
// announce token it last gave us. Shared by the routing table and the tasks
// that talk to it; used on the "DhtLoop" only.
//
// Also the compact wire forms: 6 bytes of endpoint (address, big-endian port)
// and 26 bytes of node (id, endpoint).
#pragma once

#include "dht/NodeId.hpp"
#include "dht/NodeState.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "platform/IPEndPoint.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::BEncoding {
class BEncodedList;
}

namespace Kelvane::Dht {

class Node {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int MaxFailures = 4;
    static constexpr std::size_t CompactEndpointSize = 6;
    static constexpr std::size_t CompactNodeSize = 26;

    Node(NodeId id, Platform::IPEndPoint endPoint) : Id(std::move(id)), EndPoint(std::move(endPoint)) {}

    NodeId Id;
    Platform::IPEndPoint EndPoint;
    int FailedCount = 0;
    Clock::time_point LastSeen = Clock::time_point::min(); // min: never
    std::optional<BEncoding::BEncodedString> Token;

    // Bad after MaxFailures unanswered queries, Unknown while never heard,
    // Good when heard within 15 minutes, else Questionable.
    NodeState State(Clock::time_point now = Clock::now()) const;
    void Seen() {
        FailedCount = 0;
        LastSeen = Clock::now();
    }

    // The bytes of the id as decimal numbers joined by "-".
    std::string ToString() const;

    // Writes the 6 bytes at offset (ArgumentOutOfRangeException "offset" when
    // they do not fit).
    void CompactEndpoint(std::span<std::uint8_t> buffer, std::size_t offset) const;
    BEncoding::BEncodedString CompactEndpoint() const;
    // The 26 bytes, or those of each node one after the other.
    BEncoding::BEncodedString CompactNode() const;
    static BEncoding::BEncodedString CompactNode(const std::vector<std::shared_ptr<Node>>& nodes);
    static void WriteCompactEndpoint(const Platform::IPEndPoint& endPoint, std::uint8_t* out);
    static Platform::IPEndPoint ReadCompactEndpoint(const std::uint8_t* bytes);

    // The node of the 26 bytes at offset (ArgumentOutOfRangeException "offset"
    // when fewer remain).
    static std::shared_ptr<Node> FromCompactNode(std::span<const std::uint8_t> bytes, std::size_t offset);
    // Every whole record; a trailing partial record is ignored.
    static std::vector<std::shared_ptr<Node>> FromCompactNode(std::span<const std::uint8_t> bytes);
    // A torrent's "nodes": [host, port] lists, each host resolved (blocking)
    // and given a new random id. Items that are not lists, hosts that do not
    // resolve to an IPv4 address and ports outside 1 .. 65535 are skipped.
    static std::vector<std::shared_ptr<Node>> FromBEncodedNodes(const BEncoding::BEncodedList& nodes);

    // The lookups' filter: of newNodes, in order, those that enter the caller's
    // set of the `limit` closest ids to target (distance -> id), which is
    // updated as they enter. Ids already in the set are skipped.
    static std::vector<std::shared_ptr<Node>> CloserNodes(const NodeId& target,
                                                          std::map<NodeId, NodeId>& currentNodes,
                                                          const std::vector<std::shared_ptr<Node>>& newNodes,
                                                          std::size_t limit);
};

} // namespace Kelvane::Dht
