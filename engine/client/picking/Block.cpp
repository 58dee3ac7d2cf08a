/*
 * Keeps a block's three flags in step with the totals of the piece that owns it, and turns a block
 * into a request message. The setters share one pattern: compare, store, then move the matching
 * total by one if the piece still exists.
 */
#include "engine/client/picking/Block.hpp"

#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/picking/Piece.hpp"
#include "platform/Exceptions.hpp"

namespace Kelvane::Client {

void Block::SetRequested(bool value) {
    // Without this test, setting true twice would add two to the piece's total for one block.
    if (requested_ == value)
        return;
    requested_ = value;
    if (auto owner = piece_.lock())
        owner->totalRequested_ += value ? 1 : -1;
}

void Block::SetReceived(bool value) {
    if (received_ == value)
        return;
    received_ = value;
    if (auto owner = piece_.lock())
        owner->totalReceived_ += value ? 1 : -1;
}

void Block::SetWritten(bool value) {
    if (written_ == value)
        return;
    written_ = value;
    if (auto owner = piece_.lock())
        owner->totalWritten_ += value ? 1 : -1;
}

std::shared_ptr<Messages::RequestMessage> Block::CreateRequest(const std::shared_ptr<PeerId>& peer) {
    if (!peer)
        throw Platform::ArgumentNullException("peer");
    SetRequested(true);
    requestedOff_ = peer;
    // Whoever later withdraws or accepts the request must take this count off again.
    ++peer->AmRequestingPiecesCount;
    return std::make_shared<Messages::RequestMessage>(pieceIndex_, startOffset_, requestLength_);
}

} // namespace Kelvane::Client
