// The fast extension's allowed-fast (id 17): one piece the receiver may
// request even while the sender chokes it. The index is carried as received;
// the handler checks it, drops repeats and caps how many it keeps.
#pragma once

#include "engine/client/messages/PieceIndexMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class AllowedFastMessage : public PieceIndexMessage {
public:
    static constexpr std::uint8_t MessageId = 17;

    AllowedFastMessage() : PieceIndexMessage(MessageId, "AllowedFastMessage") {}
    explicit AllowedFastMessage(int pieceIndex)
        : PieceIndexMessage(MessageId, "AllowedFastMessage", pieceIndex) {}

    // "AllowedFast Index: 5".
    std::string ToString() const override;
};

} // namespace Kelvane::Client::Messages
