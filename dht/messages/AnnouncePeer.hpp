// "announce_peer": the sender has the torrent and takes connections on "port"
// (or, with "implied_port" 1, on the port it sends from). Only with a token we
// gave the same endpoint in a get_peers answer.
#pragma once

#include "dht/messages/QueryMessage.hpp"

#include <optional>

namespace Kelvane::Dht::Messages {

class AnnouncePeer final : public QueryMessage {
public:
    static constexpr std::string_view QueryName = "announce_peer";

    AnnouncePeer(const NodeId& id, const NodeId& infoHash, std::int64_t port,
                 const BEncoding::BEncodedString& token);
    explicit AnnouncePeer(std::shared_ptr<BEncoding::BEncodedDictionary> properties)
        : QueryMessage(std::move(properties)) {}

    NodeId InfoHash() const { return IdArgument("info_hash"); }
    // "port"; none when absent or not a number.
    std::optional<std::int64_t> Port() const;
    // "token"; null when absent or not a string.
    const BEncoding::BEncodedString* Token() const;
    // "implied_port" is 1.
    bool ImpliedPort() const;

    std::shared_ptr<ResponseMessage> CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                                                    std::shared_ptr<QueryMessage> query) const override;
    void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                const Platform::IPEndPoint& source) override;
};

} // namespace Kelvane::Dht::Messages
