// "ping": are you there? Answered with a PingResponse.
#pragma once

#include "dht/messages/QueryMessage.hpp"

namespace Kelvane::Dht::Messages {

class Ping final : public QueryMessage {
public:
    // Sent as "q" and used as the factory's key for this class. It hides QueryMessage::QueryName()
    // here, so reading a received name needs a call through the base.
    static constexpr std::string_view QueryName = "ping";

    // No transaction id is set yet; SetTransactionId must supply it before sending.
    explicit Ping(const NodeId& id) : QueryMessage(id, QueryName) {}
    explicit Ping(std::shared_ptr<BEncoding::BEncodedDictionary> properties)
        : QueryMessage(std::move(properties)) {}

    std::shared_ptr<ResponseMessage> CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                                                    std::shared_ptr<QueryMessage> query) const override;
    void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                const Platform::IPEndPoint& source) override;
};

} // namespace Kelvane::Dht::Messages
