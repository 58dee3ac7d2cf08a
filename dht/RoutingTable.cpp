/*
 * Keeps contacts in sorted, adjoining ranges and finds an id's bucket by binary search. Add puts a
 * node in its bucket or, when that refuses it and covers our own id, splits the range and tries
 * again; Split feeds the old contents back through Add without raising the event. CanAdd predicts
 * the outcome from the id alone. count_ is a tally kept beside the buckets, so code that changes
 * their contents must adjust it too.
 */
#include "dht/RoutingTable.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <array>

namespace Kelvane::Dht {

RoutingTable::RoutingTable()
    : RoutingTable(
          std::make_shared<Node>(NodeId::Create(), Platform::IPEndPoint(Platform::IPAddress::Any, 0))) {}

RoutingTable::RoutingTable(std::shared_ptr<Node> localNode) : localNode_(std::move(localNode)) {
    if (!localNode_)
        throw Platform::ArgumentNullException("localNode");
    localNode_->Seen();
    buckets_.emplace_back(NodeId::Minimum(), NodeId::End());
}

std::size_t RoutingTable::BucketIndex(const NodeId& id) const {
    // Buckets are sorted and cover the space without gaps: the last one whose
    // Min is not above the id holds it.
    auto it =
        std::upper_bound(buckets_.begin(), buckets_.end(), id,
                         [](const NodeId& value, const Bucket& bucket) { return value < bucket.Min(); });
    // The first bucket starts at 0, so the search never returns begin() and the subtraction can't
    // wrap.
    return static_cast<std::size_t>(std::distance(buckets_.begin(), it)) - 1;
}

bool RoutingTable::Add(const std::shared_ptr<Node>& node) {
    return Add(node, true);
}

bool RoutingTable::Add(const std::shared_ptr<Node>& node, bool raiseEvent) {
    if (!node)
        throw Platform::ArgumentNullException("node");
    // BucketIndex would put ids of 2^160 and beyond in the top bucket, so they are turned away
    // here.
    if (node->Id == localNode_->Id || node->EndPoint.Port <= 0 || node->EndPoint.Port > 65535 ||
        node->Id >= NodeId::End())
        return false;
    // The bucket is looked up afresh each round: Split changes buckets_ and may reallocate it, and
    // the node's half can still be full after one split.
    for (;;) {
        const std::size_t index = BucketIndex(node->Id);
        Bucket& bucket = buckets_[index];
        if (std::any_of(bucket.Nodes().begin(), bucket.Nodes().end(),
                        [&](const auto& present) { return present->Id == node->Id; }))
            return false;
        const std::size_t before = bucket.Nodes().size();
        if (bucket.Add(node)) {
            // The bucket can accept a node without growing, so the count follows its size.
            if (bucket.Nodes().size() > before)
                count_.fetch_add(1, std::memory_order_relaxed);
            if (raiseEvent)
                NodeAdded.Raise(node);
            return true;
        }
        if (!bucket.CanContain(localNode_->Id) || !Split(index))
            return false;
    }
}

bool RoutingTable::Split(std::size_t index) {
    Bucket old = std::move(buckets_[index]);
    // Ranges narrower than 8 stay whole: 8 splits into two of 4, and those stop there. The bucket
    // was moved out above, so it is put back before refusing.
    if (old.Max() - old.Min() < NodeId(std::array<std::uint8_t, 1>{8})) {
        buckets_[index] = std::move(old);
        return false;
    }
    // The first split, of 0 .. 2^160, gives the median 2^159, which belongs to the upper half as
    // its Min.
    const NodeId median = (old.Min() + old.Max()) / 2;
    buckets_[index] = Bucket(old.Min(), median);
    buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, Bucket(median, old.Max()));
    // Taken off first, because the Add calls below count them again.
    count_.fetch_sub(static_cast<int>(old.Nodes().size()), std::memory_order_relaxed);
    for (const auto& node : old.Nodes())
        Add(node, false);
    if (old.Replacement)
        Add(old.Replacement, false);
    return true;
}

bool RoutingTable::CanAdd(const NodeId& id) const {
    if (id == localNode_->Id || id >= NodeId::End())
        return false;
    const Bucket& bucket = buckets_[BucketIndex(id)];
    if (std::any_of(bucket.Nodes().begin(), bucket.Nodes().end(),
                    [&](const auto& node) { return node->Id == id; }))
        return false;
    if (bucket.Nodes().size() < Bucket::MaxCapacity)
        return true;
    // A Bad node counts as room even in a full bucket.
    const auto now = Node::Clock::now();
    if (std::any_of(bucket.Nodes().begin(), bucket.Nodes().end(),
                    [&](const auto& node) { return node->State(now) == NodeState::Bad; }))
        return true;
    // Must match the conditions under which Add splits, or the two would disagree.
    return bucket.CanContain(localNode_->Id) &&
           !(bucket.Max() - bucket.Min() < NodeId(std::array<std::uint8_t, 1>{8}));
}

std::shared_ptr<Node> RoutingTable::FindNode(const NodeId& id) const {
    if (id >= NodeId::End())
        return nullptr;
    const Bucket& bucket = buckets_[BucketIndex(id)];
    for (const auto& node : bucket.Nodes())
        if (node->Id == id)
            return node;
    return nullptr;
}

std::vector<std::shared_ptr<Node>> RoutingTable::GetClosest(const NodeId& target) const {
    std::vector<std::pair<NodeId, std::shared_ptr<Node>>> closest;
    closest.reserve(ClosestCount + 1);
    for (const auto& bucket : buckets_) {
        for (const auto& node : bucket.Nodes()) {
            NodeId distance = node->Id ^ target;
            // With eight held, a node no nearer than the farthest is skipped.
            if (closest.size() == ClosestCount && !(distance < closest.back().first))
                continue;
            auto at = std::upper_bound(closest.begin(), closest.end(), distance,
                                       [](const NodeId& d, const auto& entry) { return d < entry.first; });
            // Briefly nine entries, hence the extra one reserved; the farthest then drops off.
            closest.insert(at, {std::move(distance), node});
            if (closest.size() > ClosestCount)
                closest.pop_back();
        }
    }
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(closest.size());
    for (auto& entry : closest)
        nodes.push_back(std::move(entry.second));
    return nodes;
}

bool RoutingTable::Remove(const std::shared_ptr<Node>& node) {
    if (!node || node->Id >= NodeId::End())
        return false;
    auto& nodes = buckets_[BucketIndex(node->Id)].Nodes();
    // Compares pointers: another Node object with the same id doesn't match.
    auto it = std::find(nodes.begin(), nodes.end(), node);
    if (it == nodes.end())
        return false;
    nodes.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

} // namespace Kelvane::Dht
