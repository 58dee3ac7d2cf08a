// "get_peers": who has this torrent? Answered with an announce token and
// either the peers announced to us ("values") or our nearest contacts to the
// info hash ("nodes").
#pragma once

#include "dht/messages/QueryMessage.hpp"

namespace Kelvane::Dht::Messages {

class GetPeers final : public QueryMessage {
public:
    static constexpr std::string_view QueryName = "get_peers";

    GetPeers(const NodeId& id, const NodeId& infoHash);
    explicit GetPeers(std::shared_ptr<BEncoding::BEncodedDictionary> properties)
        : QueryMessage(std::move(properties)) {}

    NodeId InfoHash() const { return IdArgument("info_hash"); }

    std::shared_ptr<ResponseMessage> CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                                                    std::shared_ptr<QueryMessage> query) const override;
    void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                const Platform::IPEndPoint& source) override;
};

} // namespace Kelvane::Dht::Messages
