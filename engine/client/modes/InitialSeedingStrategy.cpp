/*
 * Hands out pieces the swarm lacks, each to one peer at a time, and gives credit when another peer
 * announces them. Three records work together: peers_ holds the peers in review order,
 * advertisedPieces_ the pieces still outstanding, and swarmBitfield_ the pieces seen at any peer.
 * Requests, Haves and disconnects update them between reviews. A review first chokes idle peers
 * and fills the free slots if somebody waits, then merges the peers' bit fields, drops pieces that
 * are no longer rare and offers new ones.
 */
#include "engine/client/modes/InitialSeedingStrategy.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"

#include <algorithm>

namespace Kelvane::Client {

namespace {
constexpr int BlockSize = 16384;
}

// Call this on an unchoked peer only: it lowers UploadingTo without looking at the old state, and
// that count decides in UnchokeIfSlotFree whether a slot is free.
void ChokeStrategyBase::Choke(const std::shared_ptr<PeerId>& id) {
    id->SetAmChoking(true);
    if (auto manager = manager_.lock())
        manager->SetUploadingTo(manager->UploadingTo() - 1);
    id->Enqueue(std::make_shared<Messages::ChokeMessage>());
}

// The counterpart of Choke, with the same duty on the caller: the peer must be choked, or it is
// counted twice.
void ChokeStrategyBase::Unchoke(const std::shared_ptr<PeerId>& id) {
    id->SetAmChoking(false);
    if (auto manager = manager_.lock())
        manager->SetUploadingTo(manager->UploadingTo() + 1);
    id->Enqueue(std::make_shared<Messages::UnChokeMessage>());
    id->LastUnchoked = std::chrono::steady_clock::now();
}

// Peer is declared before AdvertisedPieces and so is set when the length is read from it. A peer
// without a bit field gets a one-bit record, which is why users of the record compare its length
// first.
ChokeData::ChokeData(std::shared_ptr<PeerId> peer)
    : ChokedAt(Clock::now()), Peer(std::move(peer)),
      AdvertisedPieces(
          std::make_shared<Common::BitField>(Peer->BitField() ? Peer->BitField()->Length() : 1)) {}

SeededPiece::SeededPiece(std::shared_ptr<PeerId> peer, int pieceIndex, int blockCount)
    : PieceIndex(pieceIndex), Peer(std::move(peer)), AdvertisedAt(Clock::now()), BlockCount(blockCount) {}

InitialSeedingStrategy::InitialSeedingStrategy(std::weak_ptr<TorrentManager> manager)
    : ChokeStrategyBase(std::move(manager)) {
    // Reads the member, because the parameter has been moved from by now.
    auto owner = manager_.lock();
    const int count = owner && owner->Torrent() ? owner->Torrent()->Pieces().Count() : 1;
    swarmBitfield_ = std::make_shared<Common::BitField>(count);
    scratch_ = std::make_shared<Common::BitField>(count);
}

// The pointer refers to a list node, so it stays valid while other records come and go or the node
// is moved, until this peer is removed.
ChokeData* InitialSeedingStrategy::Find(const std::shared_ptr<PeerId>& id) {
    for (auto& data : peers_)
        if (data.Peer == id)
            return &data;
    return nullptr;
}

void InitialSeedingStrategy::AddPeer(const std::shared_ptr<PeerId>& id) {
    peers_.emplace_back(id);
}

void InitialSeedingStrategy::RemoveSeededPieces(const std::shared_ptr<PeerId>& id) {
    std::erase_if(advertisedPieces_, [&](const SeededPiece& piece) { return piece.Peer == id; });
}

void InitialSeedingStrategy::RemovePeer(const std::shared_ptr<PeerId>& id) {
    peers_.remove_if([&](const ChokeData& data) { return data.Peer == id; });
    RemoveSeededPieces(id);
}

// The pieces become free for others, but the peer's AdvertisedPieces bits stay set, so it is not
// offered the same ones again.
void InitialSeedingStrategy::OnPeerNotInterested(const std::shared_ptr<PeerId>& id) {
    RemoveSeededPieces(id);
}

void InitialSeedingStrategy::OnBlockRequested(const std::shared_ptr<PeerId>& id, int pieceIndex) {
    auto it = std::find_if(advertisedPieces_.begin(), advertisedPieces_.end(), [&](const SeededPiece& piece) {
        return piece.Peer == id && piece.PieceIndex == pieceIndex;
    });
    if (it == advertisedPieces_.end())
        return;
    it->AdvertisedAt = SeededPiece::Clock::now();
    // With pieces of 65536 bytes BlockCount is 4: three requests return here and the fourth goes
    // on.
    if (++it->RequestedBlocks != it->BlockCount)
        return;
    // Erased before new pieces are chosen, because the entry would still count against the peer's
    // allowance. The iterator is dead from here on.
    advertisedPieces_.erase(it);
    // The next pieces go out now, while its requests are still being served,
    // not at the next review: a peer that got everything it was offered
    // loses interest meanwhile, and one (libtorrent) that is not interested
    // when the Have of our last piece makes us look like a seed drops us.
    if (auto* data = Find(id))
        AdvertiseRarePieces(*data);
}

void InitialSeedingStrategy::OnPeerHave(const std::shared_ptr<PeerId>& id, int pieceIndex) {
    if (pieceIndex < 0 || pieceIndex >= swarmBitfield_->Length())
        return;
    swarmBitfield_->Set(pieceIndex, true);
    for (auto& data : peers_) {
        // A peer's own Have says nothing about its passing the piece on; a Have from somebody else
        // does.
        if (data.Peer == id || pieceIndex >= data.AdvertisedPieces->Length() ||
            !data.AdvertisedPieces->Get(pieceIndex))
            continue;
        // Clearing the bit makes sure that a later Have for the same piece earns no second credit.
        data.AdvertisedPieces->Set(pieceIndex, false);
        ++data.PassedOnCount;
        AdvertiseRarePieces(data);
        break;
    }
    // One search is enough: AdvertiseRarePieces skips outstanding pieces, so an index is in the
    // list at most once.
    auto it = std::find_if(advertisedPieces_.begin(), advertisedPieces_.end(),
                           [&](const SeededPiece& piece) { return piece.PieceIndex == pieceIndex; });
    if (it != advertisedPieces_.end())
        advertisedPieces_.erase(it);
}

bool InitialSeedingStrategy::HasWaitingPeer() const {
    return std::any_of(peers_.begin(), peers_.end(), [](const ChokeData& data) {
        return data.Peer->AmChoking() && data.Peer->IsInterested();
    });
}

void InitialSeedingStrategy::Review() {
    // With nobody waiting, idle peers keep their slots, since choking them would help no one.
    if (HasWaitingPeer()) {
        // Snapshots: choking moves records to the end of the list.
        std::vector<std::shared_ptr<PeerId>> order;
        for (const auto& data : peers_)
            order.push_back(data.Peer);
        for (const auto& id : order)
            if (auto* data = Find(id))
                ChokeIfIdle(*data);
        // The order is read again so that peers choked a moment ago stand behind those already
        // waiting when slots are given out.
        order.clear();
        for (const auto& data : peers_)
            order.push_back(data.Peer);
        for (const auto& id : order)
            if (auto* data = Find(id))
                UnchokeIfSlotFree(*data);
    }
    // The bit fields also cover pieces a peer had before it connected, for which no Have arrives.
    // A field of another length cannot be merged.
    for (const auto& data : peers_)
        if (data.Peer->BitField() && data.Peer->BitField()->Length() == swarmBitfield_->Length())
            swarmBitfield_->Or(*data.Peer->BitField());
    // Done before advertising, so that places taken by pieces now in the swarm are free again.
    std::erase_if(advertisedPieces_,
                  [&](const SeededPiece& piece) { return swarmBitfield_->Get(piece.PieceIndex); });
    for (auto& data : peers_)
        AdvertiseRarePieces(data);
}

void InitialSeedingStrategy::ChokeIfIdle(ChokeData& data) {
    if (data.Peer->AmChoking())
        return;
    if (!data.Peer->IsInterested()) {
        Choke(data.Peer);
        return;
    }
    // An unchoked peer holds nothing once it has requested all it was offered and got no more
    // because others wait; its slot then goes to one of them.
    const bool holds = std::any_of(advertisedPieces_.begin(), advertisedPieces_.end(),
                                   [&](const SeededPiece& piece) { return piece.Peer == data.Peer; });
    if (!holds) {
        data.ChokedAt = ChokeData::Clock::now();
        Choke(data.Peer);
    }
}

void InitialSeedingStrategy::UnchokeIfSlotFree(ChokeData& data) {
    auto manager = manager_.lock();
    if (!manager || !data.Peer->AmChoking() || !data.Peer->IsInterested())
        return;
    // Tested anew for each peer, because every Unchoke raises the count: with 4 slots and 3
    // uploads, one waiting peer gets in and the next does not.
    if (manager->UploadingTo() >= manager->Settings()->UploadSlots.load())
        return;
    data.UnchokedAt = ChokeData::Clock::now();
    Unchoke(data.Peer);
}

void InitialSeedingStrategy::Choke(const std::shared_ptr<PeerId>& id) {
    ChokeStrategyBase::Choke(id);
    RemoveSeededPieces(id);
    // Peers just choked come last in the next review.
    auto it =
        std::find_if(peers_.begin(), peers_.end(), [&](const ChokeData& data) { return data.Peer == id; });
    // Splicing moves the node without copying it, so the ChokeData reference held by ChokeIfIdle,
    // and the id taken from it, stay valid.
    if (it != peers_.end())
        peers_.splice(peers_.end(), peers_, it);
}

void InitialSeedingStrategy::AdvertiseRarePieces(ChokeData& data) {
    auto manager = manager_.lock();
    if (!manager || !manager->Torrent())
        return;
    const auto& id = data.Peer;
    // While others wait, an unchoked peer gets no new pieces; it runs dry and the next review can
    // choke it. Choked peers are still offered pieces, which gives them a reason to become
    // interested.
    if (!id->AmChoking() && HasWaitingPeer())
        return;
    int held = static_cast<int>(std::count_if(advertisedPieces_.begin(), advertisedPieces_.end(),
                                              [&](const SeededPiece& piece) { return piece.Peer == id; }));
    int allowance = 4;
    if (manager->UploadingTo() >= manager->Settings()->UploadSlots.load()) {
        // Adding one to both sides gives a new peer 1/1 and thus the full 4. After 4 pieces with
        // none passed on, the ratio is 1/5 = 0.2 and the allowance 1; with one of 7 passed on it
        // is 2/8 = 0.25 and the allowance 2.
        const double ratio = (data.PassedOnCount + 1.0) / (data.AdvertisedCount + 1.0);
        allowance = ratio < 0.25 ? 1 : ratio < 0.35 ? 2 : ratio < 0.5 ? 3 : 4;
    }
    if (held >= allowance)
        return;
    const auto& theirs = id->BitField();
    if (!theirs || theirs->Length() != scratch_->Length())
        return;
    // What remains set after these steps is rare for this peer: not seen in the swarm, not its
    // own, not handed to it before and not outstanding with anyone.
    scratch_->CopyFrom(*swarmBitfield_).Not();
    scratch_->NAnd(*theirs);
    // A piece it was handed once is known to it: its Have may still be on
    // the way, and a second Have would take a place of the allowance that
    // no request ever frees.
    if (data.AdvertisedPieces->Length() == scratch_->Length())
        scratch_->NAnd(*data.AdvertisedPieces);
    for (const auto& piece : advertisedPieces_)
        scratch_->Set(piece.PieceIndex, false);

    const int blockCount = manager->Torrent()->PieceLength() / BlockSize;
    int index = 0;
    // With 2 held and an allowance of 4, the two lowest rare indexes go out. The length test keeps
    // the search from starting past the last piece.
    while (held < allowance && index < scratch_->Length()) {
        index = scratch_->FirstTrue(index, scratch_->Length() - 1);
        if (index < 0)
            break;
        ++held;
        ++data.AdvertisedCount;
        if (index < data.AdvertisedPieces->Length())
            data.AdvertisedPieces->Set(index, true);
        advertisedPieces_.emplace_back(id, index, blockCount);
        id->Enqueue(std::make_shared<Messages::HaveMessage>(index));
        ++index;
    }
}

} // namespace Kelvane::Client
