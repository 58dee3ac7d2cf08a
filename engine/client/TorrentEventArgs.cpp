/*
 * Turns the event records into text for logs and compares block events by value. Both parts accept
 * records whose peer, message or piece is null.
 */
#include "engine/client/TorrentEventArgs.hpp"

#include "engine/client/messages/PeerMessage.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/picking/Piece.hpp"
#include "platform/Uri.hpp"

#include <fmt/format.h>

namespace Kelvane::Client {

namespace {

const char* DirectionName(Kelvane::Client::Direction direction) {
    switch (direction) {
    case Direction::None:
        return "None";
    case Direction::Incoming:
        return "Incoming";
    case Direction::Outgoing:
        return "Outgoing";
    }
    return "Unknown";
}

} // namespace

std::string PeerMessageEventArgs::ToString() const {
    return fmt::format("Peer: {}; Direction: {}; Message: {}", id_ ? id_->Uri().ToString() : std::string(),
                       DirectionName(direction_), message_ ? message_->ToString() : std::string());
}

// Whether each pointer is null is compared first, so the later dereferences of other are reached
// only when both sides hold an object. The torrent manager takes no part in equality.
bool BlockEventArgs::operator==(const BlockEventArgs& other) const {
    if ((piece_ == nullptr) != (other.piece_ == nullptr))
        return false;
    if (piece_ && piece_->Index() != other.piece_->Index())
        return false;
    if ((id_ == nullptr) != (other.id_ == nullptr))
        return false;
    if (id_ && !(*id_ == *other.id_))
        return false;
    return block_ == other.block_;
}

} // namespace Kelvane::Client
