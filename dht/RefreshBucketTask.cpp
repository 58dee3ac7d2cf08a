/*
 * Walks a bucket's nodes one query at a time, longest silent first, until one replies or none is
 * left. Execute asks the first node and Ended moves on after a time-out; an error reply ends the
 * walk just as an answer does. The bucket is looked up again at each step, since the table may
 * change while a query is out.
 */
#include "dht/RefreshBucketTask.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/FindNode.hpp"

#include <algorithm>

namespace Kelvane::Dht {

RefreshBucketTask::RefreshBucketTask(std::shared_ptr<DhtEngine> engine, const Bucket& bucket)
    : engine_(std::move(engine)), min_(bucket.Min()), max_(bucket.Max()) {}

Bucket* RefreshBucketTask::FindBucket() const {
    for (auto& bucket : engine_->RoutingTable().Buckets())
        if (bucket.Min() == min_ && bucket.Max() == max_)
            return &bucket;
    return nullptr;
}

void RefreshBucketTask::Execute() {
    if (active_ || completed_)
        return;
    active_ = true;
    Bucket* bucket = FindBucket();
    if (!bucket || bucket->Nodes().empty()) {
        RaiseComplete();
        return;
    }
    bucket->SortBySeen();
    Ask(bucket->Nodes().front());
}

void RefreshBucketTask::Ask(const std::shared_ptr<Node>& node) {
    asked_ = node;
    // The callback holds the task, so it lives until the query ends.
    auto self = std::static_pointer_cast<RefreshBucketTask>(shared_from_this());
    auto task = std::make_shared<SendQueryTask>(
        engine_, std::make_shared<Messages::FindNode>(engine_->LocalId(), node->Id), node,
        [self](const SendQueryEventArgs& args) { self->Ended(args); });
    task->Execute();
}

void RefreshBucketTask::Ended(const SendQueryEventArgs& args) {
    Bucket* bucket = FindBucket();
    if (!args.TimedOut() || !bucket || engine_->Disposed()) {
        RaiseComplete();
        return;
    }
    bucket->SortBySeen();
    auto& nodes = bucket->Nodes();
    auto it = std::find(nodes.begin(), nodes.end(), asked_);
    // The asked node left the bucket meanwhile, so its place is lost and the walk restarts at the
    // front.
    if (it == nodes.end()) {
        if (nodes.empty())
            RaiseComplete();
        else
            Ask(nodes.front());
        return;
    }
    if (std::next(it) == nodes.end()) {
        RaiseComplete();
        return;
    }
    Ask(*std::next(it));
}

} // namespace Kelvane::Dht
