/*
 * Refuses peers twice over: the constructor clears the accept flag, and a connection that still
 * arrives is disposed.
 */
#include "engine/client/modes/StoppedMode.hpp"

namespace Kelvane::Client {

StoppedMode::StoppedMode(std::weak_ptr<TorrentManager> manager) : Mode(std::move(manager)) {
    SetCanAcceptConnections(false);
}

void StoppedMode::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction) {
    CloseConnection(id);
}

} // namespace Kelvane::Client
