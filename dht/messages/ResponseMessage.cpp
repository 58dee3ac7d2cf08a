/*
 * Builds the base of our answers: our id under "r", where derived classes add their values, and
 * the query's "t", so the asker can match it.
 */
#include "dht/messages/ResponseMessage.hpp"

namespace Kelvane::Dht::Messages {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedString;

ResponseMessage::ResponseMessage(const NodeId& id, const BEncodedString& tid) : Message("r") {
    auto values = std::make_shared<BEncodedDictionary>();
    values->Add("id", std::make_shared<BEncodedString>(id.Bytes()));
    properties_->Add("r", std::move(values));
    SetTransactionId(tid);
}

} // namespace Kelvane::Dht::Messages
