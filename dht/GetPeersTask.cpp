#include "dht/GetPeersTask.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/GetPeers.hpp"
#include "dht/messages/GetPeersResponse.hpp"

namespace Kelvane::Dht {

GetPeersTask::GetPeersTask(std::shared_ptr<DhtEngine> engine, NodeId infoHash)
    : engine_(std::move(engine)), infoHash_(std::move(infoHash)) {}

void GetPeersTask::Execute() {
    if (active_ || completed_)
        return;
    active_ = true;
    const auto closest = engine_->RoutingTable().GetClosest(infoHash_);
    for (const auto& node : Node::CloserNodes(infoHash_, closestNodes_, closest, RoutingTable::ClosestCount))
        Query(node);
    if (running_ == 0)
        RaiseComplete();
}

void GetPeersTask::Query(const std::shared_ptr<Node>& node) {
    queriedNodes_[node->Id ^ infoHash_] = node;
    ++running_;
    auto self = std::static_pointer_cast<GetPeersTask>(shared_from_this());
    auto task = std::make_shared<SendQueryTask>(
        engine_, std::make_shared<Messages::GetPeers>(engine_->LocalId(), infoHash_), node,
        [self, node](const SendQueryEventArgs& args) { self->QueryEnded(node, args); });
    task->Execute();
}

void GetPeersTask::QueryEnded(const std::shared_ptr<Node>& node, const SendQueryEventArgs& args) {
    --running_;
    const NodeId distance = node->Id ^ infoHash_;
    auto entry = queriedNodes_.find(distance);
    if (entry != queriedNodes_.end()) {
        const auto position = static_cast<std::size_t>(std::distance(queriedNodes_.begin(), entry));
        if (position >= RoutingTable::ClosestCount || !args.Response)
            queriedNodes_.erase(entry);
    }
    if (args.Response) {
        const auto* response = dynamic_cast<const Messages::GetPeersResponse*>(args.Response.get());
        if (response) {
            if (const auto* token = response->Token())
                node->Token = *token;
            const auto peers = response->Peers();
            if (!peers.empty()) {
                std::vector<Platform::IPEndPoint> fresh;
                for (const auto& peer : peers) {
                    if (peers_.size() >= MaxPeers)
                        break;
                    if (peers_.insert(peer).second)
                        fresh.push_back(peer);
                }
                if (!fresh.empty())
                    engine_->RaisePeersFound(infoHash_, std::move(fresh));
            } else if (const auto* nodes = response->Nodes(); nodes && active_) {
                for (const auto& next :
                     Node::CloserNodes(infoHash_, closestNodes_, Node::FromCompactNode(nodes->Bytes()),
                                       RoutingTable::ClosestCount))
                    Query(next);
            }
        }
    }
    if (running_ == 0)
        RaiseComplete();
}

} // namespace Kelvane::Dht
