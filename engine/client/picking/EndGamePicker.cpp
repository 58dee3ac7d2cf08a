/*
 * Hands out the last blocks, keeping the pieces in progress in pieces_ and one entry in requests_
 * for each block asked of a peer. Initialise loads both from an earlier picker, PickPiece adds
 * entries through Record, and ValidatePiece accepts a delivery and withdraws the rival entries
 * through CancelWhere. An entry stands for one request in its peer's AmRequestingPiecesCount, so
 * the paths that withdraw or answer it also lower that count.
 */
#include "engine/client/picking/EndGamePicker.hpp"

#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/picking/StandardPicker.hpp"
#include "engine/common/BitField.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client {

namespace {

bool Has(const std::shared_ptr<PeerId>& peer, int index) {
    const auto& pieces = peer->BitField();
    // A peer without a bitfield, or with one too short for the index, counts as not having the
    // piece.
    return pieces && index >= 0 && index < pieces->Length() && pieces->Get(index);
}

bool SameBlock(const Block& block, int pieceIndex, int startOffset, int length) {
    return block.PieceIndex() == pieceIndex && block.StartOffset() == startOffset &&
           block.RequestLength() == length;
}

} // namespace

EndGamePicker::EndGamePicker(int pieceLength, std::int64_t torrentSize)
    : PiecePicker(nullptr), pieceLength_(pieceLength), torrentSize_(torrentSize) {
    if (pieceLength <= 0)
        throw Platform::ArgumentOutOfRangeException("pieceLength");
    if (torrentSize <= 0)
        throw Platform::ArgumentOutOfRangeException("torrentSize");
    // Rounds up, so a short last piece counts: 100000 bytes in pieces of 32768 give 132767 / 32768
    // = 4, three full pieces and one of 1696 bytes. The sum is done in 64 bits, and the length was
    // checked above because it divides here.
    pieceCount_ = static_cast<int>((torrentSize + pieceLength - 1) / pieceLength);
}

std::shared_ptr<Piece> EndGamePicker::FindPiece(int index) const {
    for (const auto& piece : pieces_)
        if (piece->Index() == index)
            return piece;
    return nullptr;
}

void EndGamePicker::Initialise(std::shared_ptr<Common::BitField>, FileList,
                               std::vector<std::shared_ptr<Piece>> requests) {
    pieces_.clear();
    requests_.clear();
    for (auto& piece : requests) {
        // Of two pieces with the same index the first is kept, since FindPiece could never reach
        // the second.
        if (!piece || FindPiece(piece->Index()))
            continue;
        // Only requests still outstanding: a received block's request was
        // answered and already counted off its peer.
        for (const auto& block : piece->Blocks())
            if (block.Requested() && !block.Received())
                if (auto requester = block.RequestedOff())
                    requests_.push_back(Request{requester, block});
        // Moved only after the loop above, which still reads the blocks through this pointer.
        pieces_.push_back(std::move(piece));
    }
}

bool EndGamePicker::IsInteresting(const Common::BitField& bitfield) {
    return !bitfield.AllFalse();
}

void EndGamePicker::Reset() {
    requests_.clear();
    pieces_.clear();
}

void EndGamePicker::CancelWhere(const RequestPredicate& predicate, bool sendCancel) {
    std::vector<std::pair<std::shared_ptr<PeerId>, std::shared_ptr<Messages::CancelMessage>>> cancels;
    std::erase_if(requests_, [&](const Request& request) {
        if (!predicate(request))
            return false;
        // The entry of a peer that is gone is removed too, but there is no count to lower and
        // nobody to send a cancel to.
        if (auto peer = request.Peer()) {
            --peer->AmRequestingPiecesCount;
            if (sendCancel)
                cancels.emplace_back(peer, std::make_shared<Messages::CancelMessage>(
                                               request.Block.PieceIndex(), request.Block.StartOffset(),
                                               request.Block.RequestLength()));
        }
        return true;
    });
    // Sent only now, so that nothing Enqueue sets off can meet requests_ while erase_if is still
    // moving its entries.
    for (auto& [peer, cancel] : cancels)
        peer->Enqueue(std::move(cancel));
}

void EndGamePicker::CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                  int length) {
    // The piece's own block keeps its requested flag. It can still be asked for again, because the
    // second pass of PickPiece goes by the received flag and requests_ alone.
    CancelWhere(
        [&](const Request& request) {
            return request.Peer() == peer && SameBlock(request.Block, pieceIndex, startOffset, length);
        },
        false);
}

void EndGamePicker::CancelRequests(const std::shared_ptr<PeerId>& peer) {
    // A null peer would otherwise equal the null Peer() of entries whose peer is gone, and
    // withdraw those.
    if (!peer)
        return;
    CancelWhere([&](const Request& request) { return request.Peer() == peer; }, false);
}

void EndGamePicker::CancelTimedOutRequests() {
    const auto now = PeerId::Clock::now();
    CancelWhere(
        [now](const Request& request) {
            // Measures the peer's silence, not the age of the request: a peer that keeps sending
            // messages keeps its requests however old they are.
            auto peer = request.Peer();
            // A request of a peer that is gone will never be answered.
            return !peer || now - peer->LastMessageReceived > StandardPicker::RequestTimeout;
        },
        false);
}

std::shared_ptr<Messages::MessageBundle> EndGamePicker::Record(const std::shared_ptr<PeerId>& peer,
                                                               Block& block) {
    // Must come before the copy is taken. The copy then already carries the flag, so CreateRequest
    // below finds nothing to change and the piece's total rises by one, not two. In the second
    // pass of PickPiece the flag is already set and the total stays as it is.
    block.SetRequested(true);
    requests_.push_back(Request{peer, block});
    // The request's own copy names the peer and counts the request.
    auto bundle = std::make_shared<Messages::MessageBundle>();
    bundle->Messages.push_back(requests_.back().Block.CreateRequest(peer));
    return bundle;
}

std::shared_ptr<Messages::MessageBundle> EndGamePicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                  const Common::BitField& candidates,
                                                                  PeerList, int, int, int) {
    if (!peer)
        throw Platform::ArgumentNullException("peer");
    if (peer->IsChoking() || peer->AmRequestingPiecesCount >= MaxRequestsPerPeer)
        return nullptr;

    // Keeps the index inside both the candidates and the torrent: 8 candidate bits for 5 pieces
    // give a last index of 4. Pieces started here stay in pieces_ for later calls by other peers,
    // which is why both passes below ask Has again.
    const int last = std::min(candidates.Length(), pieceCount_) - 1;
    for (int index = candidates.FirstTrue(0, last); index >= 0; index = candidates.FirstTrue(index + 1, last))
        if (!FindPiece(index))
            pieces_.push_back(Piece::Create(index, pieceLength_, torrentSize_));

    // First a block nobody was asked for yet.
    for (const auto& piece : pieces_) {
        if (piece->AllBlocksRequested() || !Has(peer, piece->Index()))
            continue;
        for (auto& block : piece->Blocks())
            if (!block.Requested())
                return Record(peer, block);
    }

    // Then a block still missing that this peer was not asked for.
    for (const auto& piece : pieces_) {
        if (!Has(peer, piece->Index()))
            continue;
        for (auto& block : piece->Blocks()) {
            if (block.Received())
                continue;
            const bool askedAlready =
                std::any_of(requests_.begin(), requests_.end(), [&](const Request& request) {
                    // Block equality compares index, offset and length but not the flags, so the
                    // recorded copy matches the piece's block even after their flags differ.
                    return request.Peer() == peer && request.Block == block;
                });
            if (askedAlready)
                continue;
            // The earlier requests of this block go to the back of the list.
            std::stable_partition(requests_.begin(), requests_.end(),
                                  [&](const Request& request) { return !(request.Block == block); });
            return Record(peer, block);
        }
    }
    return nullptr;
}

std::shared_ptr<Piece> EndGamePicker::ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex,
                                                    int startOffset, int length) {
    if (!peer)
        throw Platform::ArgumentNullException("peer");
    auto piece = FindPiece(pieceIndex);
    if (!piece)
        return nullptr;
    auto own = std::find_if(requests_.begin(), requests_.end(), [&](const Request& request) {
        return request.Peer() == peer && SameBlock(request.Block, pieceIndex, startOffset, length);
    });
    // The peer's offset and length select a block of the piece; they index nothing.
    Block* block = piece->FindBlock(startOffset, length);
    // A block this peer was not asked for, or whose request was withdrawn meanwhile, is refused
    // here, as is a second copy of a received one.
    if (own == requests_.end() || !block || block->Received())
        return nullptr;
    // Erased before CancelWhere, which changes the list and would leave this iterator invalid. The
    // peer's count is lowered by hand because the predicate below skips this peer: if A, B and C
    // were asked and A delivers, only B and C get a cancel.
    requests_.erase(own);
    --peer->AmRequestingPiecesCount;

    CancelWhere(
        [&](const Request& request) {
            return request.Peer() != peer && SameBlock(request.Block, pieceIndex, startOffset, length);
        },
        true);

    block->SetReceived(true);
    // Whoever delivered the block answers for it when the piece's hash is checked.
    block->SetRequestedOff(peer);
    // The local pointer keeps the finished piece alive for the caller. Late copies of its blocks
    // then find no piece in pieces_ and give null.
    if (piece->AllBlocksReceived())
        std::erase(pieces_, piece);
    return piece;
}

} // namespace Kelvane::Client
