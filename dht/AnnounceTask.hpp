// Announcing a torrent: a lookup of its info hash, then announce_peer to each
// of the nearest answered nodes that gave a token. The lookup reports the
// peers it finds like any other.
#pragma once

#include "dht/DhtTask.hpp"
#include "dht/NodeId.hpp"

namespace Kelvane::Dht {

class DhtEngine;
class GetPeersTask;

class AnnounceTask final : public DhtTask {
public:
    AnnounceTask(std::shared_ptr<DhtEngine> engine, NodeId infoHash, int port);

    void Execute() override;
    int AnnouncesSent() const { return sent_; }

private:
    void LookupEnded();

    std::shared_ptr<DhtEngine> engine_;
    NodeId infoHash_;
    int port_;
    std::shared_ptr<GetPeersTask> lookup_;
    int running_ = 0;
    int sent_ = 0;
};

} // namespace Kelvane::Dht
