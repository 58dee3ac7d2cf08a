// The DHT's contacts in Kademlia buckets (BEP 5): the list of buckets covers
// the whole id space in order; the bucket that holds our own id splits when it
// is full, so the table knows the ids near ours best.
//
// The top bucket ends at 2^160, so every 20-byte id, twenty 0xFF bytes
// included, has a bucket. Our own id and endpoints with port 0 never enter.
// Used on the "DhtLoop"; CountNodes may be read from any thread.
#pragma once

#include "dht/Bucket.hpp"
#include "platform/Event.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace Kelvane::Dht {

class RoutingTable {
public:
    static constexpr std::size_t ClosestCount = 8;

    // With a random local id, or the given one.
    RoutingTable();
    explicit RoutingTable(std::shared_ptr<Node> localNode);

    const std::shared_ptr<Node>& LocalNode() const { return localNode_; }
    const std::vector<Bucket>& Buckets() const { return buckets_; }
    std::vector<Bucket>& Buckets() { return buckets_; }

    // Raised for each node added (not for those moved by a split).
    Platform::Event<const std::shared_ptr<Node>&> NodeAdded;

    // ArgumentNullException naming "node" for null. False when the id is
    // already present (the node there is left as it was), when the bucket is
    // full and may not split, and for our own id or a port of 0.
    bool Add(const std::shared_ptr<Node>& node);
    std::shared_ptr<Node> FindNode(const NodeId& id) const;
    // Whether Add of a new node with this id could succeed now.
    bool CanAdd(const NodeId& id) const;
    // At most eight, nearest (by XOR) first.
    std::vector<std::shared_ptr<Node>> GetClosest(const NodeId& target) const;
    int CountNodes() const { return count_.load(std::memory_order_relaxed); }

    // Removes the node (by identity) from its bucket; false when not there.
    bool Remove(const std::shared_ptr<Node>& node);

private:
    bool Add(const std::shared_ptr<Node>& node, bool raiseEvent);
    bool Split(std::size_t index);
    std::size_t BucketIndex(const NodeId& id) const;

    std::shared_ptr<Node> localNode_;
    std::vector<Bucket> buckets_;
    std::atomic<int> count_{0};
};

} // namespace Kelvane::Dht
