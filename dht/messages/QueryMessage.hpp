// A KRPC query ("y" "q"): its name ("q") and arguments ("a", always with our
// "id"). CreateResponse wraps the dictionary of an answer as the response
// class of this query, so an answer is read as what was asked for.
#pragma once

#include "dht/messages/Message.hpp"

namespace Kelvane::Dht::Messages {

class ResponseMessage;

class QueryMessage : public Message {
public:
    MessageType Type() const override { return MessageType::Query; }
    NodeId Id() const override { return IdOf(ParametersOrNull()); }

    std::string_view QueryName() const;
    // "a"; a query always has it (checked on decoding).
    const BEncoding::BEncodedDictionary& Parameters() const { return *ParametersOrNull(); }
    BEncoding::BEncodedDictionary& Parameters() { return *ParametersOrNull(); }

    // The response class of this query over an answer's dictionary.
    virtual std::shared_ptr<ResponseMessage>
    CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                   std::shared_ptr<QueryMessage> query) const = 0;

protected:
    QueryMessage(const NodeId& id, std::string_view queryName);
    explicit QueryMessage(std::shared_ptr<BEncoding::BEncodedDictionary> properties)
        : Message(std::move(properties)) {}

    // The 20-byte value of an argument (target, info_hash); a missing one or
    // one of another length is a MessageException.
    NodeId IdArgument(std::string_view key) const;

private:
    BEncoding::BEncodedDictionary* ParametersOrNull() const {
        return properties_->GetAs<BEncoding::BEncodedDictionary>("a").get();
    }
};

} // namespace Kelvane::Dht::Messages
