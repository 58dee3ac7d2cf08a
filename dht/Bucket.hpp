// One range of the id space, [Min, Max), holding at most eight contacts. A
// full bucket takes a new node only in place of a Bad one; the routing table
// splits the bucket that holds our own id instead.
#pragma once

#include "dht/Node.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Kelvane::Dht {

class Bucket {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MaxCapacity = 8;

    Bucket(NodeId min, NodeId max);

    const NodeId& Min() const { return min_; }
    const NodeId& Max() const { return max_; }
    const std::vector<std::shared_ptr<Node>>& Nodes() const { return nodes_; }
    std::vector<std::shared_ptr<Node>>& Nodes() { return nodes_; }

    Clock::time_point LastChanged() const { return lastChanged_; }
    void SetLastChanged(Clock::time_point when) { lastChanged_ = when; }

    // A spare contact; splitting and saving use it when set.
    std::shared_ptr<Node> Replacement;

    // Min <= id < Max. A null node is an ArgumentNullException naming "node".
    bool CanContain(const NodeId& id) const { return min_ <= id && id < max_; }
    bool CanContain(const std::shared_ptr<Node>& node) const;

    // Appends while there is room; when full, the last Bad node gives way to
    // it. False (nothing changed) when full of nodes that are not Bad.
    bool Add(const std::shared_ptr<Node>& node);
    // Oldest LastSeen first.
    void SortBySeen();

    bool operator==(const Bucket& other) const { return min_ == other.min_ && max_ == other.max_; }

    // "Count: 3 Min: 0  Max: 1461..."
    std::string ToString() const;

private:
    NodeId min_;
    NodeId max_;
    std::vector<std::shared_ptr<Node>> nodes_;
    Clock::time_point lastChanged_;
};

} // namespace Kelvane::Dht
