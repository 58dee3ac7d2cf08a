// The picker at the bottom of the chain: it turns candidate pieces into block
// requests and keeps the pieces being downloaded, sorted by index. For a peer
// it first continues a piece that peer started, then (a choking peer) only its
// allowed-fast pieces, then any started piece the peer has, its suggested
// pieces, a run of new pieces, and last any started piece again. It accepts a
// block only from the peer it was requested from, once.
//
// Offsets and lengths from peers (ValidatePiece, CancelRequest) are looked up
// through Piece::FindBlock, never used as an index.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"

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
    void Reset() override { requests_.clear(); }
    std::shared_ptr<Piece> ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                         int length) override;

    // The blocks received of the pieces in progress, without copying the list.
    int TotalReceived() const;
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

    std::vector<std::shared_ptr<Piece>> requests_; // sorted by index
    int pieceLength_;
    std::int64_t torrentSize_;
    int pieceCount_;
};

} // namespace Kelvane::Client
