// The base of the piece pickers, which decide which blocks to request from
// which peer. Pickers are stacked: each narrows or reorders the candidate
// pieces and hands them on to the picker it wraps, and every operation it does
// not change is forwarded unchanged (a picker that wraps nothing fails with
// InvalidOperationException "This method must be overridden").
//
// A torrent's chain, outermost first: IgnoringPicker (pieces awaiting their
// hash), IgnoringPicker (pieces we have), PriorityPicker, RarestFirstPicker,
// RandomisedPicker, EndGameSwitcher(StandardPicker, EndGamePicker). The piece
// manager holds it; it is used on the engine loop only.
//
// Offsets and lengths from peers reach ValidatePiece and CancelRequest
// unchecked: pickers look blocks up through Piece::FindBlock.
#pragma once

#include "engine/client/picking/Piece.hpp"
#include "platform/Exceptions.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Kelvane::Common {
class BitField;
class TorrentFile;
} // namespace Kelvane::Common
namespace Kelvane::Client::Messages {
class MessageBundle;
class RequestMessage;
} // namespace Kelvane::Client::Messages

namespace Kelvane::Client {

class PeerId;

class PiecePicker {
public:
    using PeerList = std::span<const std::shared_ptr<PeerId>>;
    using FileList = std::span<const std::shared_ptr<Common::TorrentFile>>;

    virtual ~PiecePicker() = default;
    PiecePicker(const PiecePicker&) = delete;
    PiecePicker& operator=(const PiecePicker&) = delete;

    const std::shared_ptr<PiecePicker>& BasePicker() const { return basePicker_; }

    // Withdraws our request of one block from peer (the peer rejected it).
    virtual void CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                               int length) {
        Base().CancelRequest(peer, pieceIndex, startOffset, length);
    }
    // Withdraws every request of peer (it choked us without the fast extension, or went away).
    virtual void CancelRequests(const std::shared_ptr<PeerId>& peer) { Base().CancelRequests(peer); }
    // Withdraws requests whose peer sent nothing for 6 s (every 2 s while running).
    virtual void CancelTimedOutRequests() { Base().CancelTimedOutRequests(); }
    // The next block of a piece this peer already started, or null.
    virtual std::shared_ptr<Messages::RequestMessage>
    ContinueExistingRequest(const std::shared_ptr<PeerId>& peer) {
        return Base().ContinueExistingRequest(peer);
    }
    // A new list of the pieces being downloaded (handed to the next chain).
    virtual std::vector<std::shared_ptr<Piece>> ExportActiveRequests() {
        return Base().ExportActiveRequests();
    }
    // Starts the chain over: our pieces (the live field, shared), the torrent's
    // files and the pieces in progress to take over from the previous chain.
    virtual void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                            std::vector<std::shared_ptr<Piece>> requests) {
        Base().Initialise(std::move(ownBitfield), files, std::move(requests));
    }
    // Whether a piece of this field is worth requesting.
    virtual bool IsInteresting(const Common::BitField& bitfield) { return Base().IsInteresting(bitfield); }
    // Requests for up to count blocks from peer among the candidate pieces; a
    // narrower [startIndex, endIndex] (inclusive; an end at or past the field's
    // length reaches its end) bounds where new pieces start, and an empty one
    // (start after end) picks nothing. Null when there is nothing to ask this
    // peer for.
    virtual std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                               const Common::BitField& candidates,
                                                               PeerList otherPeers, int count, int startIndex,
                                                               int endIndex) {
        return Base().PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex);
    }
    // Forgets every request (start and stop of the torrent).
    virtual void Reset() { Base().Reset(); }
    // Accepts an arriving block: its piece when the block was requested from
    // this peer and not yet received (it is then marked received), else null.
    virtual std::shared_ptr<Piece> ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex,
                                                 int startOffset, int length) {
        return Base().ValidatePiece(peer, pieceIndex, startOffset, length);
    }

protected:
    explicit PiecePicker(std::shared_ptr<PiecePicker> basePicker) : basePicker_(std::move(basePicker)) {}

private:
    PiecePicker& Base() const {
        if (!basePicker_)
            throw Platform::InvalidOperationException("This method must be overridden");
        return *basePicker_;
    }

    std::shared_ptr<PiecePicker> basePicker_;
};

} // namespace Kelvane::Client
