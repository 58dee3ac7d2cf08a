// A KRPC error ("y" "e"): "e" is [code, text]. Ours carry the "t" of the
// query they refuse, so its sender can tell which query failed.
#pragma once

#include "dht/ErrorCode.hpp"
#include "dht/messages/Message.hpp"

#include <string>

namespace Kelvane::Dht::Messages {

class ErrorMessage : public Message {
public:
    ErrorMessage(Dht::ErrorCode code, std::string_view text);
    explicit ErrorMessage(std::shared_ptr<BEncoding::BEncodedDictionary> properties)
        : Message(std::move(properties)) {}

    MessageType Type() const override { return MessageType::Error; }
    // An error names no sender: the id over no bytes, 0.
    NodeId Id() const override { return NodeId(); }

    // What the list holds; a missing or malformed entry reads as 201 and "".
    int ErrorCode() const;
    std::string ErrorText() const;
};

} // namespace Kelvane::Dht::Messages
