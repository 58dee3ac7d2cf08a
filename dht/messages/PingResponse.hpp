// The answer to "ping": only the responder's id.
#pragma once

#include "dht/messages/ResponseMessage.hpp"

namespace Kelvane::Dht::Messages {

class PingResponse final : public ResponseMessage {
public:
    using ResponseMessage::ResponseMessage;
};

} // namespace Kelvane::Dht::Messages
