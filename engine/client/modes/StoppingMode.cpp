/*
 * Winds a torrent down in two stages that share handle_. The constructor starts the slow work and
 * collects in handle_ what must end first; Tick then asks whether all of it has ended and installs
 * StoppedMode. Tick is reached from the regular engine tick and from a task queued as each
 * collected handle completes, so whichever comes first finishes the stop.
 */
#include "engine/client/modes/StoppingMode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/PieceManager.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/modes/HashingMode.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"

namespace Kelvane::Client {

StoppingMode::StoppingMode(std::weak_ptr<TorrentManager> manager)
    : Mode(std::move(manager)), started_(std::chrono::steady_clock::now()) {
    SetCanAcceptConnections(false);
    auto owner = Manager();
    if (!owner)
        return;

    // The manager still holds the mode being left, so this is the moment to pick up the wait
    // handle of an interrupted hash check.
    if (auto* hashing = dynamic_cast<HashingMode*>(owner->Mode().get()))
        handle_.AddHandle(hashing->HashingWaitHandle(), "Hashing");

    // The announce is not added to handle_, so a slow tracker cannot hold up the stop.
    if (const auto& tracker = owner->TrackerManager();
        tracker && tracker->PrimaryTrackerStatus() == Tracker::TrackerState::Ok)
        tracker->Announce(Tracker::TorrentEvent::Stopped); // not waited for

    CloseConnections();

    auto engine = owner->Engine();
    owner->Peers().ClearKnownPeers();
    owner->Monitor()->Reset();
    owner->PieceManager()->Reset();
    if (engine && engine->ConnectionManager())
        engine->ConnectionManager()->CancelPendingConnects(owner);

    if (engine && engine->DiskManager())
        handle_.AddHandle(engine->DiskManager()->CloseFileStreams(owner), "DiskManager");

    // This torrent still counts as running here, so the engine keeps running.
    if (engine)
        engine->Stop();

    // The tick finishes the stop; a member completing also looks at once, so
    // a stop ends when its files are closed rather than at the next tick.
    for (const auto& member : handle_.Handles()) {
        if (!member.Valid())
            continue;
        // The completion only queues a task, because Tick replaces the manager's mode and that
        // belongs on the engine loop. The weak pointer keeps a pending close from prolonging the
        // torrent's life.
        member.OnCompleted([weak = std::weak_ptr<TorrentManager>(owner)](const Platform::Task<>&) {
            MainLoop::EngineLoop().QueueTask([weak] {
                auto torrent = weak.lock();
                if (!torrent)
                    return;
                // An earlier tick may already have installed StoppedMode; the cast then gives null
                // and nothing happens twice.
                if (auto stopping = std::dynamic_pointer_cast<StoppingMode>(torrent->Mode()))
                    stopping->Tick(0);
            });
        });
    }
}

void StoppingMode::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction) {
    CloseConnection(id);
}

void StoppingMode::Tick(int) {
    auto manager = Manager();
    if (!manager || !handle_.WaitOne(std::chrono::milliseconds(0)))
        return;
    // SetMode drops the manager's reference to this mode, and started_ is still read afterwards,
    // so self keeps the object alive until the end.
    auto self = shared_from_this();
    handle_.Close();
    manager->SetMode(std::make_shared<StoppedMode>(manager));
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (elapsed > 3)
        Logger::GetLogger().Info("Stopping takes {0} s ", elapsed);
}

} // namespace Kelvane::Client
