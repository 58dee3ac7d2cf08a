// The iterative lookup of a torrent's peers: ask the nodes nearest to the
// info hash, and the nearer nodes their answers name, until the eight nearest
// nodes known have all answered (or failed, or are slow to: see SlowQuery);
// peers in answers are reported through the engine. At most Parallel queries are out at once, always to the
// nearest nodes not yet asked, so a nearer node learnt from one answer spares
// the queries to the farther ones. An empty routing table ends it at once.
// One lookup reports at most MaxPeers distinct peers.
//
// ClosestNodes holds, by distance, the eight nearest nodes known that have
// not failed; QueriedNodes the answered nodes that were among the eight
// nearest answered when their answers came, with their tokens: where an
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
    static constexpr int Parallel = 3;

    GetPeersTask(std::shared_ptr<DhtEngine> engine, NodeId infoHash);

    void Execute() override;

    const std::map<NodeId, std::shared_ptr<Node>>& QueriedNodes() const { return queriedNodes_; }
    const std::map<NodeId, NodeId>& ClosestNodes() const { return closestNodes_; }
    std::size_t PeersFound() const { return peers_.size(); }

private:
    enum class Progress { Unasked, Asking, Slow, Answered, Failed };
    struct Candidate {
        std::shared_ptr<Dht::Node> Contact;
        Progress State = Progress::Unasked;
    };

    void Learn(const std::vector<std::shared_ptr<Node>>& nodes);
    // Sends queries to the nearest unasked candidates while there is room,
    // refreshes ClosestNodes and ends the task when nothing is left to do.
    void Advance();
    void Query(Candidate& candidate);
    void QueryEnded(const std::shared_ptr<Node>& node, const SendQueryEventArgs& args);
    void QuerySlow(const NodeId& distance);

    std::shared_ptr<DhtEngine> engine_;
    NodeId infoHash_;
    std::map<NodeId, Candidate> candidates_; // by distance to the info hash
    std::map<NodeId, NodeId> closestNodes_;
    std::map<NodeId, std::shared_ptr<Node>> queriedNodes_;
    std::unordered_set<Platform::IPEndPoint> peers_;
    int running_ = 0;
};

} // namespace Kelvane::Dht
