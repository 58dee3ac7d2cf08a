// The answer to "get_peers": "token", then "values" (a list of 6-byte compact
// peers) or "nodes" (compact nodes), never both in what we send.
#pragma once

#include "dht/messages/ResponseMessage.hpp"

#include <vector>

namespace Kelvane::BEncoding {
class BEncodedList;
}

namespace Kelvane::Dht::Messages {

class GetPeersResponse final : public ResponseMessage {
public:
    GetPeersResponse(const NodeId& id, const BEncoding::BEncodedString& tid,
                     const BEncoding::BEncodedString& token);
    using ResponseMessage::ResponseMessage;

    // "token"; null when absent or not a string.
    const BEncoding::BEncodedString* Token() const;
    // Null when "nodes" is present or "values" absent (or not a list).
    const BEncoding::BEncodedList* Values() const;
    // Null when "values" is present or "nodes" absent (or not a string).
    const BEncoding::BEncodedString* Nodes() const;
    // InvalidOperationException "Already contains the nodes key" / "... values key".
    void SetValues(std::shared_ptr<BEncoding::BEncodedList> values);
    void SetNodes(BEncoding::BEncodedString nodes);

    // The IPv4 peers of "values" (items that are not 6-byte strings, and port
    // 0, are skipped).
    std::vector<Platform::IPEndPoint> Peers() const;

    void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                const Platform::IPEndPoint& source) override;
};

} // namespace Kelvane::Dht::Messages
