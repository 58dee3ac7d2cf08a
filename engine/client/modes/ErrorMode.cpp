/*
 * Shuts the torrent's connections on entry and again at each tick, when it also resets the monitor
 * so that no old speeds remain.
 */
#include "engine/client/modes/ErrorMode.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"

namespace Kelvane::Client {

ErrorMode::ErrorMode(std::weak_ptr<TorrentManager> manager) : Mode(std::move(manager)) {
    SetCanAcceptConnections(false);
    CloseConnections();
}

void ErrorMode::Tick(int) {
    if (auto manager = Manager())
        manager->Monitor()->Reset();
    CloseConnections();
}

} // namespace Kelvane::Client
