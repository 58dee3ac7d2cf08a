// The refresh of a bucket nothing was added to for 15 minutes: ask its
// longest-silent node for its own id, and the next one while they stay
// silent. The bucket is named by its range, since a split may replace it.
#pragma once

#include "dht/DhtTask.hpp"
#include "dht/Node.hpp"
#include "dht/SendQueryEventArgs.hpp"

namespace Kelvane::Dht {

class Bucket;
class DhtEngine;

class RefreshBucketTask final : public DhtTask {
public:
    RefreshBucketTask(std::shared_ptr<DhtEngine> engine, const Bucket& bucket);

    void Execute() override;

private:
    Bucket* FindBucket() const;
    void Ask(const std::shared_ptr<Node>& node);
    void Ended(const SendQueryEventArgs& args);

    std::shared_ptr<DhtEngine> engine_;
    NodeId min_;
    NodeId max_;
    std::shared_ptr<Node> asked_;
};

} // namespace Kelvane::Dht
