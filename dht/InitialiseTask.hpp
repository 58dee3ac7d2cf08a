// The bootstrap: ping the given nodes and ask each of them, and every nearer
// node their answers name, for the nodes nearest our own id. With no nodes it
// asks the configured routers (host:port; none configured: it ends at once).
// When a pass from given nodes leaves fewer than ten nodes in the table, a
// router pass follows; the engine is Ready when the last pass ends.
#pragma once

#include "dht/DhtTask.hpp"
#include "dht/Node.hpp"
#include "dht/SendQueryEventArgs.hpp"

#include <map>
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
    void RequestEnded(const SendQueryEventArgs& args);
    void End();

    std::shared_ptr<DhtEngine> engine_;
    std::vector<std::shared_ptr<Node>> initialNodes_;
    std::map<NodeId, NodeId> closestNodes_;
    int running_ = 0;
};

} // namespace Kelvane::Dht
