/*
 * Holds the contacts of one id range and decides whether a full range can still take another. Add
 * tests neither range nor duplicates, so callers settle both beforehand.
 */
#include "dht/Bucket.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>

namespace Kelvane::Dht {

Bucket::Bucket(NodeId min, NodeId max)
    : min_(std::move(min)), max_(std::move(max)), lastChanged_(Clock::now()) {
    nodes_.reserve(MaxCapacity);
}

bool Bucket::CanContain(const std::shared_ptr<Node>& node) const {
    if (!node)
        throw Platform::ArgumentNullException("node");
    return CanContain(node->Id);
}

bool Bucket::Add(const std::shared_ptr<Node>& node) {
    if (nodes_.size() < MaxCapacity) {
        nodes_.push_back(node);
        lastChanged_ = Clock::now();
        return true;
    }
    const auto now = Clock::now();
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
        if ((*it)->State(now) == NodeState::Bad) {
            // base() of a reverse iterator points one past its element, hence the extra step. With
            // eight nodes and the Bad one at index 5, it is rbegin + 2, and the base of rbegin + 3
            // is index 5.
            nodes_.erase(std::next(it).base());
            nodes_.push_back(node);
            lastChanged_ = now;
            return true;
        }
    }
    return false;
}

void Bucket::SortBySeen() {
    std::stable_sort(nodes_.begin(), nodes_.end(),
                     [](const auto& a, const auto& b) { return a->LastSeen < b->LastSeen; });
}

std::string Bucket::ToString() const {
    return "Count: " + std::to_string(nodes_.size()) + " Min: " + min_.ToString() +
           "  Max: " + max_.ToString();
}

} // namespace Kelvane::Dht
