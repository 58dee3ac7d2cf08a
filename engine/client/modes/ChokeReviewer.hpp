// The standard upload-slot strategy. A torrent has TorrentSettings::UploadSlots
// slots; a peer holds one while we do not choke it. A full review
// (ExecuteReview) sorts the interested peers into three lists: nascent (just
// unchoked, or not yet judged), candidates (judged on what they moved since
// the last review) and optimistic candidates; the slots go to them in that
// order, one slot is held back for an optimistic unchoke, and everybody else
// is choked. Between full reviews the strategy only fills free slots.
//
// A full review runs at the first call, once when the download completes,
// and later every review interval while the torrent transfers at less than
// SkipReviewRatePercent of its speed limit (never without a limit). Rates are
// judged on download while downloading, on upload once complete.
//
// Made by every mode constructor and by the tick when the torrent has none;
// it lives until the next mode switch. Engine loop only; no locks.
#pragma once

#include "engine/client/modes/IChokeStrategy.hpp"
#include "engine/client/peers/PeerList.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Kelvane::Client {

class PeerId;
class TorrentManager;

class ChokeReviewer : public IChokeStrategy {
public:
    using Clock = std::chrono::steady_clock;
    // Where the review reads the time (tests step it by hand).
    using NowFunction = std::function<Clock::time_point()>;

    ChokeReviewer(std::weak_ptr<TorrentManager> manager, int reviewIntervalSeconds, int skipPercent,
                  NowFunction now = {});

    // The per-tick review: keeps requests flowing to peers we want data from,
    // chokes peers that lost interest, then runs a full review or fills slots.
    void Review() override;
    // Classifies, sorts and re-assigns every slot.
    void ExecuteReview();
    // Unchokes interested choked peers into the free slots: from the last
    // review's lists first, then from the connected peers in order.
    void FillFreeSlots(int unchokedCount);
    // Deals up to slots peers from the three lists, unchoking at most
    // max(slots / 2, slots - unchokedCount) of them.
    void AssignSlots(int slots, int unchokedCount);
    // The choked peer of the list that waited longest for an unchoke (one never
    // unchoked at once); waiting counts half for a peer that never sent data.
    std::shared_ptr<PeerId> PickOptimisticPeer(const PeerList& list) const;

    // The choke and unchoke messages go to the front of the peer's send queue.
    void Unchoke(const std::shared_ptr<PeerId>& id);
    void Choke(const std::shared_ptr<PeerId>& id);
    // Drops the queued piece messages of a peer being choked; a fast peer gets
    // a RejectRequest in their place, except for its allowed-fast pieces.
    static void RejectQueuedPieces(PeerId& id);

    bool Downloading() const { return downloading_; }
    const std::shared_ptr<PeerId>& OptimisticPeer() const { return optimisticPeer_; }
    const PeerList& NascentPeers() const { return nascentPeers_; }
    const PeerList& CandidatePeers() const { return candidatePeers_; }
    const PeerList& OptimisticUnchokeCandidatePeers() const { return optimisticUnchokeCandidatePeers_; }

private:
    Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
    // Sorts the three lists into the order their slots are dealt in.
    void SortLists(bool seeding);

    std::weak_ptr<TorrentManager> manager_;
    int reviewInterval_ = 30;
    int skipPercent_ = 90;
    NowFunction now_;
    // None until the first full review: its rates are measured over an
    // unbounded interval and so come out as 0.
    std::optional<Clock::time_point> timeOfLastReview_;
    bool firstCall_ = true;
    bool downloading_ = true;
    std::shared_ptr<PeerId> optimisticPeer_;
    PeerList nascentPeers_{PeerListType::NascentPeers};
    PeerList candidatePeers_{PeerListType::CandidatePeers};
    PeerList optimisticUnchokeCandidatePeers_{PeerListType::OptimisticUnchokeCandidatePeers};
};

} // namespace Kelvane::Client
