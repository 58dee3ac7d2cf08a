// A KRPC response ("y" "r"): the return values ("r", always with the
// responder's "id") and the "t" of the query it answers. Received, it is first
// read as this class; once matched to our query it becomes that query's
// response class (QueryMessage::CreateResponse), which knows the query.
#pragma once

#include "dht/messages/QueryMessage.hpp"

namespace Kelvane::Dht::Messages {

class ResponseMessage : public Message {
public:
    // A response of ours to a query with transaction id tid.
    ResponseMessage(const NodeId& id, const BEncoding::BEncodedString& tid);
    // A received one, not matched yet (query null) or matched.
    explicit ResponseMessage(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                             std::shared_ptr<QueryMessage> query = nullptr)
        : Message(std::move(properties)), query_(std::move(query)) {}

    MessageType Type() const override { return MessageType::Response; }
    NodeId Id() const override { return IdOf(ReturnValuesOrNull()); }

    const BEncoding::BEncodedDictionary& ReturnValues() const { return *ReturnValuesOrNull(); }
    BEncoding::BEncodedDictionary& ReturnValues() { return *ReturnValuesOrNull(); }

    // The query this answers; null until matched.
    const std::shared_ptr<QueryMessage>& Query() const { return query_; }

private:
    BEncoding::BEncodedDictionary* ReturnValuesOrNull() const {
        return properties_->GetAs<BEncoding::BEncodedDictionary>("r").get();
    }

    std::shared_ptr<QueryMessage> query_;
};

} // namespace Kelvane::Dht::Messages
