// A hash check of the torrent's data: one pipelined pass of the disk over
// every piece in index order (DiskManager::BeginGetHashes), so the disk reads
// the next piece while the engine handles a result; each result sets the
// piece's bit and raises PieceHashed. When no file of the torrent exists, the
// check ends at the first tick with every piece missing. At the end of the
// pass the manager (TorrentManager::HashingComplete) records whether every
// piece was visited, signals HashingWaitHandle and either starts the torrent
// (autoStart) or stops it. A pass interrupted by a mode switch ends at its
// next hash result, which also stops the disk's pass.
// No peer may attach meanwhile. Engine loop only.
#pragma once

#include "engine/client/modes/Mode.hpp"
#include "platform/Task.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace Kelvane::Client {

class HashingMode : public Mode {
public:
    // Asks the disk (waiting on its loop) whether any of the torrent's files exists.
    HashingMode(std::weak_ptr<TorrentManager> manager, bool autoStart);
    ~HashingMode() override;

    Common::TorrentState State() const override { return Common::TorrentState::Hashing; }
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) override;
    // The first tick starts the pass; the hash results drive it from there.
    void Tick(int counter) override;

    bool AutoStart() const { return autoStart_; }
    // A Start that arrives during the pass starts the torrent at its end.
    void SetAutoStart(bool autoStart) { autoStart_ = autoStart; }
    bool FilesExist() const { return filesExist_; }
    // The next piece to hash: -1 before the first tick, the piece count once
    // every piece was visited.
    int NextIndex() const { return nextIndex_; }
    bool AllPiecesHashed() const { return nextIndex_ == pieceCount_; }
    // Completes once the pass has ended, interrupted or not.
    Platform::Task<> HashingWaitHandle() const { return waitHandle_.GetTask(); }
    void SignalHashingWaitHandle() { waitHandle_.TrySetResult(); }

private:
    void StartPass();
    // False once the pass is over (interrupted or not): the disk then stops.
    bool PieceHashed(int index, const std::optional<std::array<std::uint8_t, 20>>& hash);
    // Hands the end of the pass to the manager, once.
    void Finish();

    Platform::TaskCompletionSource<> waitHandle_;
    bool autoStart_;
    bool filesExist_ = false;
    int pieceCount_ = 0;
    int nextIndex_ = -1;
    bool finished_ = false;
};

} // namespace Kelvane::Client
