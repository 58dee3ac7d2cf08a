// The bootstrap: ping the given nodes and ask each of them, and every nearer
// node their answers name, for the nodes nearest our own id. With no nodes it
// asks the configured routers (host:port; none configured: it ends at once).
// When a pass from given nodes leaves fewer than ten nodes in the table, a
// router pass follows; the engine is Ready when the last pass ends.
#pragma once

#include "dht/DhtTask.hpp"
#include "dht/Node.hpp"
#include "dht/SendQueryEventArgs.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace Kelvane::Dht {

class DhtEngine;

class InitialiseTask final : public DhtTask {
public:
    static constexpr int MinimumNodes = 10;

    InitialiseTask(std::shared_ptr<DhtEngine> engine, std::vector<std::shared_ptr<Node>> initialNodes = {});

    void Execute() override;

private:
    void SendFindNode(const std::vector<std::shared_ptr<Node>>& nodes);
    void RequestEnded(std::uint64_t query, const SendQueryEventArgs& args);
    void QuerySlow(std::uint64_t query);
    void End();

    std::shared_ptr<DhtEngine> engine_;
    std::vector<std::shared_ptr<Node>> initialNodes_;
    std::map<NodeId, NodeId> closestNodes_;
    std::set<std::uint64_t> asking_; // queries that still hold the pass up
    std::uint64_t nextQuery_ = 0;
    int running_ = 0;
};

} // namespace Kelvane::Dht
