// The peer wire interested message (id 2): the sender wants pieces the
// receiver has.
#pragma once

#include "engine/client/messages/PayloadlessMessage.hpp"

#include <cstdint>

namespace Kelvane::Client::Messages {

class InterestedMessage : public PayloadlessMessage {
public:
    static constexpr std::uint8_t MessageId = 2;

    InterestedMessage() : PayloadlessMessage(MessageId, "InterestedMessage") {}
};

} // namespace Kelvane::Client::Messages
