// What the engine needs of the DHT: its state and node count, a torrent's
// bootstrap nodes, announcing a torrent, asking for its peers, starting from
// saved nodes, and the peers-found and state-changed events. Dht::DhtEngine
// implements it (and saves its nodes itself); the engine holds a NullDhtEngine
// until the app registers the real one (ClientEngine::RegisterDht).
//
// Events are raised on the "DhtLoop"; handlers post their work to the engine
// loop and never wait on it.
#pragma once

#include "engine/common/InfoHash.hpp"
#include "platform/Event.hpp"
#include "platform/IPEndPoint.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Kelvane::BEncoding {
class BEncodedList;
}

namespace Kelvane::Client {

enum class DhtState : std::int32_t {
    NotReady = 0,
    Initialising = 1,
    Ready = 2,
};

// Peers the DHT found for one info hash: their TCP endpoints. The torrent
// makes its peer records of them, so the DHT needs nothing of the engine's.
struct PeersFoundEventArgs {
    Common::InfoHash InfoHash;
    std::vector<Platform::IPEndPoint> Peers;
};

class IDhtEngine {
public:
    virtual ~IDhtEngine() = default;

    virtual int NodeCount() const = 0;
    virtual Platform::Event<const PeersFoundEventArgs&>& PeersFound() = 0;
    // Bootstrap from a torrent's "nodes" list of [host, port] lists.
    virtual void Add(const BEncoding::BEncodedList& nodes) = 0;
    // Announce that we have the torrent, listening on port.
    virtual void Announce(const Common::InfoHash& infoHash, int port) = 0;
    // Look up peers; they arrive through PeersFound.
    virtual void GetPeers(const Common::InfoHash& infoHash) = 0;
    // Start (first time: bootstrap) from the saved-nodes bytes, when there are any.
    virtual void Start(const std::optional<std::vector<std::uint8_t>>& initialNodes) = 0;
    virtual DhtState State() const = 0;
    virtual Platform::Event<>& StateChanged() = 0;
    // Stops the listener; the state is unchanged.
    virtual void Stop() = 0;
    virtual void Dispose() = 0;

protected:
    IDhtEngine() = default;
};

} // namespace Kelvane::Client
