/*
 * Both ends of "get_peers". The query answers with a token made for the asker's endpoint plus
 * either stored peers or the closest contacts; the response class builds that answer and also
 * reads what other nodes send. SetValues and SetNodes each refuse when the other's key is there,
 * so an answer built through them holds one of the two at most. On receipt, Handle keeps only the
 * token, on the node; the peers are left for a caller of Peers.
 */
#include "dht/messages/GetPeers.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/messages/GetPeersResponse.hpp"
#include "engine/bencoding/BEncodedList.hpp"

namespace Kelvane::Dht::Messages {

using BEncoding::BEncodedList;
using BEncoding::BEncodedString;

GetPeers::GetPeers(const NodeId& id, const NodeId& infoHash) : QueryMessage(id, QueryName) {
    Parameters().Add("info_hash", std::make_shared<BEncodedString>(infoHash.Bytes()));
}

std::shared_ptr<ResponseMessage>
GetPeers::CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                         std::shared_ptr<QueryMessage> query) const {
    return std::make_shared<GetPeersResponse>(std::move(properties), std::move(query));
}

void GetPeers::Handle(DhtEngine& engine, const std::shared_ptr<Node>&, const Platform::IPEndPoint& source) {
    // Throws when "info_hash" is missing, which ends the handling before a token is generated.
    const NodeId infoHash = InfoHash();
    auto response = std::make_shared<GetPeersResponse>(engine.LocalId(), *TransactionId(),
                                                       engine.Tokens().GenerateToken(source));
    auto peers = engine.Torrents().GetPeers(infoHash, DhtEngine::MaxPeersPerReply);
    // The test is for a result, not for its size: an empty one would still be sent as an empty
    // "values" list, without nodes.
    if (peers) {
        auto values = std::make_shared<BEncodedList>();
        values->Reserve(peers->size());
        for (const auto& peer : *peers)
            values->Add(std::make_shared<BEncodedString>(std::span<const std::uint8_t>(peer)));
        response->SetValues(std::move(values));
    } else {
        response->SetNodes(Node::CompactNode(engine.RoutingTable().GetClosest(infoHash)));
    }
    engine.Reply(std::move(response), source);
}

GetPeersResponse::GetPeersResponse(const NodeId& id, const BEncodedString& tid, const BEncodedString& token)
    : ResponseMessage(id, tid) {
    ReturnValues().Add("token", std::make_shared<BEncodedString>(token));
}

const BEncodedString* GetPeersResponse::Token() const {
    const auto* value = ReturnValues().Find("token");
    return value ? value->As<BEncodedString>() : nullptr;
}

const BEncodedList* GetPeersResponse::Values() const {
    // With both keys present this and Nodes each return null, so a received answer carrying both
    // shows its peers only through Peers.
    if (ReturnValues().ContainsKey("nodes"))
        return nullptr;
    const auto* value = ReturnValues().Find("values");
    return value ? value->As<BEncodedList>() : nullptr;
}

const BEncodedString* GetPeersResponse::Nodes() const {
    if (ReturnValues().ContainsKey("values"))
        return nullptr;
    const auto* value = ReturnValues().Find("nodes");
    return value ? value->As<BEncodedString>() : nullptr;
}

void GetPeersResponse::SetValues(std::shared_ptr<BEncodedList> values) {
    if (ReturnValues().ContainsKey("nodes"))
        throw Platform::InvalidOperationException("Already contains the nodes key");
    ReturnValues().Set("values", std::move(values));
}

void GetPeersResponse::SetNodes(BEncodedString nodes) {
    if (ReturnValues().ContainsKey("values"))
        throw Platform::InvalidOperationException("Already contains the values key");
    ReturnValues().Set("nodes", std::make_shared<BEncodedString>(std::move(nodes)));
}

std::vector<Platform::IPEndPoint> GetPeersResponse::Peers() const {
    std::vector<Platform::IPEndPoint> peers;
    // Other clients send "nodes" beside "values"; the peers are what counts.
    const auto* value = ReturnValues().Find("values");
    const auto* values = value ? value->As<BEncodedList>() : nullptr;
    if (!values)
        return peers;
    peers.reserve(values->Count());
    for (const auto& item : *values) {
        const auto* compact = item->As<BEncodedString>();
        // A list of three strings of 6, 5 and 6 bytes, the last with port 0, gives one peer: the
        // second fails this size check, the third the port check below.
        if (!compact || compact->Size() != Node::CompactEndpointSize)
            continue;
        auto peer = Node::ReadCompactEndpoint(compact->Bytes().data());
        if (peer.Port != 0)
            peers.push_back(std::move(peer));
    }
    return peers;
}

void GetPeersResponse::Handle(DhtEngine&, const std::shared_ptr<Node>& node, const Platform::IPEndPoint&) {
    // Without a node there is nowhere to keep the token and it is dropped; without a token, the
    // node's earlier one stays.
    if (const auto* token = Token(); token && node)
        node->Token = *token;
    // The nodes it names are the asking lookup's to follow: it queries the
    // nearest, and those that answer enter the table as every responder does.
    // Pinging each one as well would double a lookup's queries, and would let
    // any responder aim our pings wherever it likes.
}

} // namespace Kelvane::Dht::Messages
