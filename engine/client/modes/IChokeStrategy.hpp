// How a torrent chooses the peers it uploads to. The torrent's tick calls
// Review on the engine loop while the torrent downloads or seeds; every mode
// switch installs a fresh ChokeReviewer, and initial seeding its own strategy.
#pragma once

namespace Kelvane::Client {

class IChokeStrategy {
public:
    virtual ~IChokeStrategy() = default;

    // Chokes and unchokes the torrent's connected peers.
    virtual void Review() = 0;

protected:
    IChokeStrategy() = default;
};

} // namespace Kelvane::Client
