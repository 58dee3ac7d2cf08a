// The fast extension's suggest-piece (id 13): the sender advises fetching
// one piece. This client never sends it; received suggestions are kept.
#pragma once

#include "engine/client/messages/PieceIndexMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class SuggestPieceMessage : public PieceIndexMessage {
public:
    static constexpr std::uint8_t MessageId = 13;

    SuggestPieceMessage() : PieceIndexMessage(MessageId, "SuggestPieceMessage") {}
    explicit SuggestPieceMessage(int pieceIndex)
        : PieceIndexMessage(MessageId, "SuggestPieceMessage", pieceIndex) {}

    // "Suggest Piece Index: 5".
    std::string ToString() const override;
};

} // namespace Kelvane::Client::Messages
