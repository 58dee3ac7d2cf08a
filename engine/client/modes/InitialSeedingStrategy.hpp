// The review and bookkeeping of initial seeding (super-seeding): which peer
// holds which of the pieces we handed out, which pieces the swarm is known to
// have, and who passed pieces on. Rare pieces go out a few at a time per peer
// (more to peers that pass them on); peers that idle are choked so that
// waiting ones get their slot. Engine loop only, owned by InitialSeedingMode
// and installed as the torrent's choke reviewer.
#pragma once

#include "engine/client/modes/ChokeStrategyBase.hpp"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace Kelvane::Common {
class BitField;
}

namespace Kelvane::Client {

class PeerId;
class TorrentManager;

// One connected peer, in the order of the review.
struct ChokeData {
    using Clock = std::chrono::steady_clock;
    explicit ChokeData(std::shared_ptr<PeerId> peer);

    Clock::time_point ChokedAt;
    std::shared_ptr<PeerId> Peer;
    // Pieces handed to this peer that it has not been seen to pass on.
    std::shared_ptr<Common::BitField> AdvertisedPieces;
    int PassedOnCount = 0;
    Clock::time_point UnchokedAt = Clock::time_point::min();
    int AdvertisedCount = 0;
};

// One piece handed to one peer.
struct SeededPiece {
    using Clock = std::chrono::steady_clock;
    SeededPiece(std::shared_ptr<PeerId> peer, int pieceIndex, int blockCount);

    int PieceIndex = 0;
    std::shared_ptr<PeerId> Peer;
    int RequestedBlocks = 0;
    Clock::time_point AdvertisedAt;
    int BlockCount = 0;
};

class InitialSeedingStrategy : public ChokeStrategyBase {
public:
    explicit InitialSeedingStrategy(std::weak_ptr<TorrentManager> manager);

    void AddPeer(const std::shared_ptr<PeerId>& id);
    void RemovePeer(const std::shared_ptr<PeerId>& id);
    void OnPeerNotInterested(const std::shared_ptr<PeerId>& id);
    // A piece whose every block is requested leaves the advertised list, and
    // its peer is handed the next pieces at once.
    void OnBlockRequested(const std::shared_ptr<PeerId>& id, int pieceIndex);
    void OnPeerHave(const std::shared_ptr<PeerId>& id, int pieceIndex);

    void Review() override;
    void Choke(const std::shared_ptr<PeerId>& id) override;

    // Some tracked peer is interested and choked by us.
    bool HasWaitingPeer() const;
    const std::shared_ptr<Common::BitField>& SwarmBitfield() const { return swarmBitfield_; }
    const std::vector<SeededPiece>& AdvertisedPieces() const { return advertisedPieces_; }
    const std::list<ChokeData>& Peers() const { return peers_; }

private:
    ChokeData* Find(const std::shared_ptr<PeerId>& id);
    void ChokeIfIdle(ChokeData& data);
    void UnchokeIfSlotFree(ChokeData& data);
    void AdvertiseRarePieces(ChokeData& data);
    void RemoveSeededPieces(const std::shared_ptr<PeerId>& id);

    std::vector<SeededPiece> advertisedPieces_;
    std::shared_ptr<Common::BitField> swarmBitfield_;
    std::list<ChokeData> peers_;
    std::shared_ptr<Common::BitField> scratch_;
};

} // namespace Kelvane::Client
