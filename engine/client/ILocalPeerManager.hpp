// The sending half of local peer discovery: one "BT-SEARCH" broadcast for a
// torrent when it starts (not for a private one). NAT::LocalPeerManager
// implements it; its receiving half, NAT::LocalPeerListener, is a
// Connections::Listener. The app hands both to the engine
// (ClientEngine::RegisterLocalPeerDiscovery), since the engine sits below nat/.
#pragma once

#include <memory>

namespace Kelvane::Client {

class TorrentManager;

class ILocalPeerManager {
public:
    virtual ~ILocalPeerManager() = default;

    // Sends the announce for the torrent; failures are logged and dropped.
    virtual void Broadcast(const std::shared_ptr<TorrentManager>& manager) = 0;
    // Closes the UDP client ("UdpClient.Dispose is called").
    virtual void Dispose() = 0;

protected:
    ILocalPeerManager() = default;
};

} // namespace Kelvane::Client
