// The iterative lookup of a torrent's peers: ask the nodes nearest to the
// info hash, and every nearer node their answers name, until no query is
// left; peers in answers are reported through the engine. An empty routing
// table ends it at once. One lookup reports at most MaxPeers distinct peers.
//
// QueriedNodes keeps, by distance, the answered nodes that were among the
// eight nearest asked when their answers came, with their tokens: where an
// announce goes.
#pragma once

#include "dht/DhtTask.hpp"
#include "dht/Node.hpp"
#include "dht/SendQueryEventArgs.hpp"

#include <map>
#include <unordered_set>

namespace Kelvane::Dht {

class DhtEngine;

class GetPeersTask final : public DhtTask {
public:
    static constexpr std::size_t MaxPeers = 500;

    GetPeersTask(std::shared_ptr<DhtEngine> engine, NodeId infoHash);

    void Execute() override;

    const std::map<NodeId, std::shared_ptr<Node>>& QueriedNodes() const { return queriedNodes_; }
    const std::map<NodeId, NodeId>& ClosestNodes() const { return closestNodes_; }
    std::size_t PeersFound() const { return peers_.size(); }

private:
    void Query(const std::shared_ptr<Node>& node);
    void QueryEnded(const std::shared_ptr<Node>& node, const SendQueryEventArgs& args);

    std::shared_ptr<DhtEngine> engine_;
    NodeId infoHash_;
    std::map<NodeId, NodeId> closestNodes_;
    std::map<NodeId, std::shared_ptr<Node>> queriedNodes_;
    std::unordered_set<Platform::IPEndPoint> peers_;
    int running_ = 0;
};

} // namespace Kelvane::Dht
