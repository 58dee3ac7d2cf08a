// The answer to "announce_peer": only the responder's id.
#pragma once

#include "dht/messages/ResponseMessage.hpp"

namespace Kelvane::Dht::Messages {

class AnnouncePeerResponse final : public ResponseMessage {
public:
    using ResponseMessage::ResponseMessage;
};

} // namespace Kelvane::Dht::Messages
