// The answer to "find_node": "nodes", 26 bytes of compact node each.
// Received, its nodes are offered to our routing table.
#pragma once

#include "dht/messages/ResponseMessage.hpp"

namespace Kelvane::Dht::Messages {

class FindNodeResponse final : public ResponseMessage {
public:
    // With an empty "nodes".
    FindNodeResponse(const NodeId& id, const BEncoding::BEncodedString& tid);
    using ResponseMessage::ResponseMessage;

    // Null when absent or not a string.
    const BEncoding::BEncodedString* Nodes() const;
    void SetNodes(BEncoding::BEncodedString nodes);

    void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                const Platform::IPEndPoint& source) override;
};

} // namespace Kelvane::Dht::Messages
