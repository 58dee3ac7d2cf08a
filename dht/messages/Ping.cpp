/*
 * Answers a ping with our id and the query's own transaction id, and reads an answer to our ping
 * back as a PingResponse.
 */
#include "dht/messages/Ping.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/messages/PingResponse.hpp"

namespace Kelvane::Dht::Messages {

std::shared_ptr<ResponseMessage>
Ping::CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                     std::shared_ptr<QueryMessage> query) const {
    return std::make_shared<PingResponse>(std::move(properties), std::move(query));
}

void Ping::Handle(DhtEngine& engine, const std::shared_ptr<Node>&, const Platform::IPEndPoint& source) {
    // TransactionId is null until "t" is set, so only a query that has one may be handled.
    engine.Reply(std::make_shared<PingResponse>(engine.LocalId(), *TransactionId()), source);
}

} // namespace Kelvane::Dht::Messages
