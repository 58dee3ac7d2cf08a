// The peer wire not-interested message (id 3): the sender wants nothing
// the receiver has.
#pragma once

#include "engine/client/messages/PayloadlessMessage.hpp"

#include <cstdint>

namespace Kelvane::Client::Messages {

class NotInterestedMessage : public PayloadlessMessage {
public:
    static constexpr std::uint8_t MessageId = 3;

    NotInterestedMessage() : PayloadlessMessage(MessageId, "NotInterestedMessage") {}
};

} // namespace Kelvane::Client::Messages
