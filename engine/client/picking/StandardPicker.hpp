// The picker at the bottom of the chain: it turns candidate pieces into block
// requests and keeps the pieces being downloaded, sorted by index. For a peer
// it first continues a piece that peer started, then (a choking peer) only its
// allowed-fast pieces, then any started piece the peer has, its suggested
// pieces, a run of new pieces, and last any started piece again. It accepts a
// block only from the peer it was requested from, once.
//
// Offsets and lengths from peers (ValidatePiece, CancelRequest) are looked up
// through Piece::FindBlock, never used as an index.
//
// Cost: with many peers and deep pipelines thousands of pieces are in
// progress, nearly all of them fully requested, and a pick comes with every
// block received. So a pick looks only at the pieces that still have blocks
// to ask for (a short list beside the full one), and finds runs of new
// pieces in a bit field of the candidates less the pieces in progress, never
// piece by piece.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"
#include "engine/common/BitField.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Kelvane::Client {

class StandardPicker : public PiecePicker {
public:
    // A request unanswered for this long, with nothing else heard from its
    // peer either, is withdrawn by CancelTimedOutRequests.
    static constexpr auto RequestTimeout = std::chrono::seconds(6);

    // Orders the pieces in progress by index, for binary search.
    struct BinaryIndexComparer {
        bool operator()(const std::shared_ptr<Piece>& piece, int index) const {
            return piece->Index() < index;
        }
    };

    // The torrent's geometry, for the pieces it starts. A piece length or a
    // size of 0 or below is an ArgumentOutOfRangeException.
    StandardPicker(int pieceLength, std::int64_t torrentSize);

    void CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                       int length) override;
    void CancelRequests(const std::shared_ptr<PeerId>& peer) override;
    // Also frees blocks left requested from a peer that no longer exists.
    void CancelTimedOutRequests() override;
    std::shared_ptr<Messages::RequestMessage>
    ContinueExistingRequest(const std::shared_ptr<PeerId>& peer) override;
    std::vector<std::shared_ptr<Piece>> ExportActiveRequests() override { return requests_; }
    void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                    std::vector<std::shared_ptr<Piece>> requests) override;
    bool IsInteresting(const Common::BitField& bitfield) override;
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;
    void Reset() override;
    std::shared_ptr<Piece> ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                         int length) override;

    // The blocks received of the pieces in progress, without copying the list.
    int TotalReceived() const;
    // The pieces in progress.
    std::size_t InProgress() const { return requests_.size(); }
    int PieceLength() const { return pieceLength_; }
    std::int64_t TorrentSize() const { return torrentSize_; }

private:
    using BlockPredicate = std::function<bool(const Block&)>;

    void CancelWhere(const BlockPredicate& predicate);
    std::shared_ptr<Messages::RequestMessage> ContinueAnyExisting(const std::shared_ptr<PeerId>& peer);
    std::shared_ptr<Messages::RequestMessage> GetFromList(const std::shared_ptr<PeerId>& peer,
                                                          const Common::BitField& candidates,
                                                          std::vector<int>& pieces);
    // The start of the first run of at least wanted candidate pieces from
    // startIndex that no started piece interrupts, or of the longest one (and
    // wanted becomes its length); -1 when there is none.
    int FindRequestableRun(const Common::BitField& candidates, int startIndex, int endIndex,
                           int& wanted) const;
    std::shared_ptr<Messages::MessageBundle> GetStandardRequest(const std::shared_ptr<PeerId>& peer,
                                                                const Common::BitField& candidates,
                                                                int startIndex, int endIndex, int count);

    std::vector<std::shared_ptr<Piece>>::iterator Find(int index);
    bool Contains(int index) const;
    void Add(std::shared_ptr<Piece> piece);
    void Remove(std::vector<std::shared_ptr<Piece>>::iterator at);
    // The piece has blocks to ask for again (or for the first time).
    void Reopen(const std::shared_ptr<Piece>& piece);

    std::vector<std::shared_ptr<Piece>> requests_; // sorted by index
    // Every piece of requests_ not fully requested, sorted by index; pieces
    // that have since been fully requested (or left) are dropped when met.
    std::vector<std::shared_ptr<Piece>> open_;
    Common::BitField inProgress_{0}; // the indices of requests_
    mutable Common::BitField free_{0};
    int pieceLength_;
    std::int64_t torrentSize_;
    int pieceCount_;
};

} // namespace Kelvane::Client
