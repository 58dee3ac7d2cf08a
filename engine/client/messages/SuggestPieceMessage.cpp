/*
 * Renders the suggestion as text; the piece index is its one value.
 */
#include "engine/client/messages/SuggestPieceMessage.hpp"

namespace Kelvane::Client::Messages {

std::string SuggestPieceMessage::ToString() const {
    return "Suggest Piece Index: " + std::to_string(PieceIndex);
}

} // namespace Kelvane::Client::Messages
