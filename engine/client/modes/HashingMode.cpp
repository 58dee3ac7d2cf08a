#include "engine/client/modes/HashingMode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"

namespace Kelvane::Client {

HashingMode::HashingMode(std::weak_ptr<TorrentManager> manager, bool autoStart)
    : Mode(std::move(manager)), autoStart_(autoStart) {
    SetCanAcceptConnections(false);
    auto owner = Manager();
    if (!owner)
        return;
    pieceCount_ = owner->Bitfield()->Length();
    auto engine = owner->Engine();
    filesExist_ = owner->Torrent() && engine && engine->DiskManager() &&
                  engine->DiskManager()->CheckAnyFilesExist(owner);
}

HashingMode::~HashingMode() {
    // A pass that never reached its end (its disk went away) must not hold a stop forever.
    SignalHashingWaitHandle();
}

void HashingMode::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction) {
    CloseConnection(id);
}

void HashingMode::Tick(int) {
    auto manager = Manager();
    if (!manager || finished_)
        return;
    auto self = shared_from_this();
    if (!filesExist_) {
        // Nothing on disk: every piece is missing, and that is known at once.
        manager->Bitfield()->SetAll(false);
        for (int index = 0; index < pieceCount_; ++index)
            manager->RaisePieceHashed(PieceHashedEventArgs(manager, index, false));
        nextIndex_ = pieceCount_;
        Finish();
        return;
    }
    if (nextIndex_ != -1)
        return;
    nextIndex_ = 0;
    StartPass();
}

void HashingMode::StartPass() {
    auto manager = Manager();
    if (!manager)
        return;
    auto engine = manager->Engine();
    if (!IsCurrentMode() || nextIndex_ >= pieceCount_ || !engine || !engine->DiskManager()) {
        Finish();
        return;
    }
    // Held by the callback: once a stop has replaced this mode, nothing else
    // keeps it, and the pass must still reach its end to release the stop.
    auto self = std::static_pointer_cast<HashingMode>(shared_from_this());
    engine->DiskManager()->BeginGetHashes(manager, nextIndex_, pieceCount_ - nextIndex_,
                                          [self](int index, std::optional<DiskManager::PieceHash> hash) {
                                              return self->PieceHashed(index, hash);
                                          });
}

bool HashingMode::PieceHashed(int index, const std::optional<std::array<std::uint8_t, 20>>& hash) {
    auto manager = Manager();
    if (!manager || finished_)
        return false;
    auto self = shared_from_this();
    if (!IsCurrentMode()) {
        Finish();
        return false;
    }
    // Results come in piece order; one from before the pass's position is stale.
    if (index < nextIndex_)
        return true;
    // A disk that went away fails what it had not read yet: that says nothing
    // of the data, so the pass ends unfinished rather than vouching for it.
    if (!hash) {
        auto engine = manager->Engine();
        if (!engine || !engine->DiskManager() || engine->DiskManager()->Disposed()) {
            Finish();
            return false;
        }
    }
    const auto& torrent = manager->Torrent();
    const auto& bitfield = *manager->Bitfield();
    // A failed read gives no hash: that piece counts as missing.
    const bool passed = torrent && hash && index >= 0 && index < torrent->Pieces().Count() &&
                        torrent->Pieces().IsValid(*hash, index);
    manager->Bitfield()->Set(index, passed);
    manager->RaisePieceHashed(PieceHashedEventArgs(manager, index, bitfield.Get(index)));
    nextIndex_ = index + 1;
    if (nextIndex_ < pieceCount_)
        return true;
    Finish();
    return false;
}

void HashingMode::Finish() {
    if (finished_)
        return;
    finished_ = true;
    if (auto manager = Manager())
        manager->HashingComplete(*this);
    // Whatever the manager did, a stop waiting for this pass must not hang.
    SignalHashingWaitHandle();
}

} // namespace Kelvane::Client
