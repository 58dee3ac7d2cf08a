// The sending half of local peer discovery: one "BT-SEARCH" datagram to the
// group 239.192.152.143:6771 when a torrent starts. A private torrent is
// never announced, and a torrent is announced at most once per
// MinimumInterval however often it is restarted. The datagram carries the
// process's cookie, so the listener knows our own announces when the group
// hands them back.
//
// Broadcast runs on the engine loop. Dispose closes the socket; a later
// Broadcast opens it again.
#pragma once

#include "engine/client/ILocalPeerManager.hpp"
#include "platform/IPEndPoint.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Kelvane::Platform {
class UdpClient;
}

namespace Kelvane::NAT {

class LocalPeerManager final : public Client::ILocalPeerManager {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds MinimumInterval{60};

    // The group's endpoint by default; tests may aim elsewhere.
    LocalPeerManager();
    explicit LocalPeerManager(Platform::IPEndPoint target);
    ~LocalPeerManager() override;

    void Broadcast(const std::shared_ptr<Client::TorrentManager>& manager) override;
    void Dispose() override;

    // The cookie every announce of this process carries (random, drawn once).
    static const std::string& Cookie();

private:
    Platform::IPEndPoint target_;
    std::mutex mutex_; // guards the two below
    std::unique_ptr<Platform::UdpClient> client_;
    std::map<std::string, Clock::time_point> lastSent_; // by info hash
};

} // namespace Kelvane::NAT
