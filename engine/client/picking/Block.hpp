// One request-sized part of a piece: 16384 bytes at a multiple of 16384 inside
// the piece, the last block of a piece holding the rest. A small value held in
// its Piece; a copy (the end-game picker's record of a request, event data)
// still speaks for the same piece, so setting a flag on any copy keeps that
// piece's counters exact (false -> true adds one, true -> false takes one
// away). The pickers change flags on the piece's own blocks, so that the flags
// and the counters agree. Engine loop only.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace Kelvane::Client::Messages {
class RequestMessage;
}

namespace Kelvane::Client {

class Piece;
class PeerId;

class Block {
public:
    Block(std::weak_ptr<Kelvane::Client::Piece> piece, int pieceIndex, int startOffset, int requestLength)
        : piece_(std::move(piece)), pieceIndex_(pieceIndex), startOffset_(startOffset),
          requestLength_(requestLength) {}

    // Null once the piece is gone.
    std::shared_ptr<Kelvane::Client::Piece> Piece() const { return piece_.lock(); }
    int PieceIndex() const { return pieceIndex_; }
    int StartOffset() const { return startOffset_; }
    int RequestLength() const { return requestLength_; }

    // The peer this block was last requested from; null when none, or gone.
    std::shared_ptr<PeerId> RequestedOff() const { return requestedOff_.lock(); }
    void SetRequestedOff(const std::shared_ptr<PeerId>& peer) { requestedOff_ = peer; }

    // A request is outstanding or was answered.
    bool Requested() const { return requested_; }
    void SetRequested(bool value);
    // The block arrived and was accepted.
    bool Received() const { return received_; }
    void SetReceived(bool value);
    // The block is on disk.
    bool Written() const { return written_; }
    void SetWritten(bool value);

    // Marks the block requested from peer, counts it in the peer's
    // AmRequestingPiecesCount and returns the request to send. A null peer is
    // an ArgumentNullException "peer".
    std::shared_ptr<Messages::RequestMessage> CreateRequest(const std::shared_ptr<PeerId>& peer);

    // Same piece index, start offset and length.
    bool operator==(const Block& other) const {
        return pieceIndex_ == other.pieceIndex_ && startOffset_ == other.startOffset_ &&
               requestLength_ == other.requestLength_;
    }
    std::size_t GetHashCode() const {
        return static_cast<std::size_t>(pieceIndex_ ^ requestLength_ ^ startOffset_);
    }

private:
    std::weak_ptr<Kelvane::Client::Piece> piece_;
    int pieceIndex_;
    int startOffset_;
    int requestLength_;
    std::weak_ptr<PeerId> requestedOff_;
    bool requested_ = false;
    bool received_ = false;
    bool written_ = false;
};

} // namespace Kelvane::Client
