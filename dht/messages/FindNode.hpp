// "find_node": the contacts we know nearest to a target id, or the one with
// exactly that id.
#pragma once

#include "dht/messages/QueryMessage.hpp"

namespace Kelvane::Dht::Messages {

class FindNode final : public QueryMessage {
public:
    static constexpr std::string_view QueryName = "find_node";

    FindNode(const NodeId& id, const NodeId& target);
    explicit FindNode(std::shared_ptr<BEncoding::BEncodedDictionary> properties)
        : QueryMessage(std::move(properties)) {}

    // "target"; missing is a MessageException.
    NodeId Target() const { return IdArgument("target"); }

    std::shared_ptr<ResponseMessage> CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                                                    std::shared_ptr<QueryMessage> query) const override;
    void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                const Platform::IPEndPoint& source) override;
};

} // namespace Kelvane::Dht::Messages
