// The picker of a torrent's last blocks: the same block may be requested from
// several peers at once (at most three requests outstanding per peer), and the
// first copy to arrive wins; the other peers are sent a cancel for it. It keeps
// its own record of every request, since a block can have several requesters.
// Start and end indices are not used: every missing block is worth asking for.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Kelvane::Client {

class EndGamePicker : public PiecePicker {
public:
    // One outstanding request: the peer asked and its own copy of the block.
    struct Request {
        std::weak_ptr<PeerId> RequestedOff;
        Kelvane::Client::Block Block;
        // Null when the peer is gone.
        std::shared_ptr<PeerId> Peer() const { return RequestedOff.lock(); }
    };

    // A peer with this many requests outstanding is given no more.
    static constexpr int MaxRequestsPerPeer = 3;

    // The torrent's geometry, for the pieces it starts. A piece length or a
    // size of 0 or below is an ArgumentOutOfRangeException.
    EndGamePicker(int pieceLength, std::int64_t torrentSize);

    void CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                       int length) override;
    void CancelRequests(const std::shared_ptr<PeerId>& peer) override;
    void CancelTimedOutRequests() override;
    std::shared_ptr<Messages::RequestMessage>
    ContinueExistingRequest(const std::shared_ptr<PeerId>&) override {
        return nullptr;
    }
    std::vector<std::shared_ptr<Piece>> ExportActiveRequests() override { return pieces_; }
    // Takes the pieces over, with a request for each of their blocks that is
    // outstanding at a peer.
    void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                    std::vector<std::shared_ptr<Piece>> requests) override;
    bool IsInteresting(const Common::BitField& bitfield) override;
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;
    void Reset() override;
    // The first copy of a block requested from this peer: the other peers'
    // requests for it are cancelled (with a cancel message), the block is
    // marked received and credited to this peer.
    std::shared_ptr<Piece> ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                         int length) override;

    const std::vector<Request>& Requests() const { return requests_; }

private:
    using RequestPredicate = std::function<bool(const Request&)>;

    // Withdraws the matching requests (each counted off its peer), sending
    // each live peer a cancel when asked to. The cancels go out after the
    // list is updated.
    void CancelWhere(const RequestPredicate& predicate, bool sendCancel);
    std::shared_ptr<Piece> FindPiece(int index) const;
    std::shared_ptr<Messages::MessageBundle> Record(const std::shared_ptr<PeerId>& peer,
                                                    Kelvane::Client::Block& block);

    std::vector<std::shared_ptr<Piece>> pieces_;
    std::vector<Request> requests_;
    int pieceLength_;
    std::int64_t torrentSize_;
    int pieceCount_;
};

} // namespace Kelvane::Client
