// The peer wire choke (id 0): the sender will not serve requests until it
// unchokes. A peer without the fast extension drops its pending requests.
#pragma once

#include "engine/client/messages/PayloadlessMessage.hpp"

#include <cstdint>

namespace Kelvane::Client::Messages {

class ChokeMessage : public PayloadlessMessage {
public:
    static constexpr std::uint8_t MessageId = 0;

    ChokeMessage() : PayloadlessMessage(MessageId, "ChokeMessage") {}
};

} // namespace Kelvane::Client::Messages
