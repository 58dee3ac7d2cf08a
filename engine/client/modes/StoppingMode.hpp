// A torrent winding down: on entry it announces Stopped to the tracker, closes
// every connection, forgets the peers it knew, resets its counters and piece
// picking, cancels its pending connects and starts closing its files. Each
// tick it looks (without waiting) whether the files are closed and a hash
// check it interrupted has ended; then it switches to StoppedMode. Nothing
// times a stop out. No peer may attach meanwhile.
#pragma once

#include "engine/client/modes/Mode.hpp"
#include "engine/client/runtime/WaitHandleGroup.hpp"

#include <chrono>

namespace Kelvane::Client {

class StoppingMode : public Mode {
public:
    // Made while the mode being left is still the manager's. Ends with
    // ClientEngine::Stop, which fails (object disposed) after the engine was
    // disposed; the manager then keeps its mode.
    explicit StoppingMode(std::weak_ptr<TorrentManager> manager);

    Common::TorrentState State() const override { return Common::TorrentState::Stopping; }
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) override;
    void Tick(int counter) override;

    // What the stop waits for ("Hashing", "DiskManager").
    const WaitHandleGroup& Handles() const { return handle_; }

private:
    WaitHandleGroup handle_;
    std::chrono::steady_clock::time_point started_;
};

} // namespace Kelvane::Client
