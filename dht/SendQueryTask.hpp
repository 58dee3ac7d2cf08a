// One query to one node with its retries: a query that times out is sent
// again with the same transaction id, up to the attempts given; the node's
// FailedCount grows with each time-out. It ends with the answer, the error
// reply or the last time-out, reported to the callback.
#pragma once

#include "dht/DhtTask.hpp"
#include "dht/Node.hpp"
#include "dht/SendQueryEventArgs.hpp"

namespace Kelvane::Dht {

class DhtEngine;

class SendQueryTask final : public DhtTask {
public:
    static constexpr int DefaultAttempts = 3;

    // ArgumentNullException naming "engine", "message" or "node".
    SendQueryTask(std::shared_ptr<DhtEngine> engine, std::shared_ptr<Messages::QueryMessage> query,
                  std::shared_ptr<Node> node, QueryCallback onEnd, int attempts = DefaultAttempts);

    void Execute() override;

    const std::shared_ptr<Node>& Target() const { return node_; }

private:
    void Send();
    void QueryEnded(const SendQueryEventArgs& args);

    std::shared_ptr<DhtEngine> engine_;
    std::shared_ptr<Messages::QueryMessage> query_;
    std::shared_ptr<Node> node_;
    QueryCallback onEnd_;
    int attemptsLeft_;
};

} // namespace Kelvane::Dht
