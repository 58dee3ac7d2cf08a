// What starts a peer's sends. The connection manager implements it and hands
// itself to each PeerId it adopts, so PeerId::Enqueue can start a send without
// the peers library calling up into the engine.
#pragma once

#include <memory>

namespace Kelvane::Client {

class PeerId;

class ISendQueue {
public:
    virtual ~ISendQueue() = default;
    // Sends what the peer has queued, or marks its queue idle. On the engine loop.
    virtual void ProcessQueue(const std::shared_ptr<PeerId>& id) = 0;
};

} // namespace Kelvane::Client
