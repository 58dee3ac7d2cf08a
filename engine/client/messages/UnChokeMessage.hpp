// The peer wire unchoke (id 1): the sender now serves requests.
#pragma once

#include "engine/client/messages/PayloadlessMessage.hpp"

#include <cstdint>

namespace Kelvane::Client::Messages {

class UnChokeMessage : public PayloadlessMessage {
public:
    static constexpr std::uint8_t MessageId = 1;

    UnChokeMessage() : PayloadlessMessage(MessageId, "UnChokeMessage") {}
};

} // namespace Kelvane::Client::Messages
