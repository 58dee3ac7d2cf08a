// A list of connected peers that the choke review fills at a full review and
// then walks: TakeNext hands the peers out one by one from a scan position,
// and the peers behind that position count as dealt with. Engine loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Kelvane::Client {

class PeerId;

enum class PeerListType : std::int32_t {
    NascentPeers = 0,
    CandidatePeers = 1,
    OptimisticUnchokeCandidatePeers = 2,
};

class PeerList {
public:
    explicit PeerList(PeerListType type) : type_(type) {}

    PeerListType Type() const { return type_; }
    std::vector<std::shared_ptr<PeerId>>& Peers() { return peers_; }
    const std::vector<std::shared_ptr<PeerId>>& Peers() const { return peers_; }
    int Count() const { return static_cast<int>(peers_.size()); }
    int ScanPosition() const { return scanPosition_; }

    void Add(std::shared_ptr<PeerId> id) { peers_.push_back(std::move(id)); }
    // Empties the list and rewinds the scan.
    void Clear() {
        peers_.clear();
        scanPosition_ = 0;
    }
    bool HasMore() const { return static_cast<std::size_t>(scanPosition_) < peers_.size(); }
    // The peer at the scan position, which then moves on; null when exhausted.
    std::shared_ptr<PeerId> TakeNext() {
        return HasMore() ? peers_[static_cast<std::size_t>(scanPosition_++)] : nullptr;
    }

private:
    PeerListType type_;
    std::vector<std::shared_ptr<PeerId>> peers_;
    int scanPosition_ = 0;
};

} // namespace Kelvane::Client
