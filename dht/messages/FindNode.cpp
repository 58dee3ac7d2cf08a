/*
 * Both ends of "find_node". As responder, the query looks its target up in the routing table and
 * sends back compact nodes; as asker, the response unpacks those nodes and hands each to the
 * engine. The two meet only in the "nodes" string, which SetNodes writes and Nodes reads.
 */
#include "dht/messages/FindNode.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/messages/FindNodeResponse.hpp"

namespace Kelvane::Dht::Messages {

using BEncoding::BEncodedString;

FindNode::FindNode(const NodeId& id, const NodeId& target) : QueryMessage(id, QueryName) {
    Parameters().Add("target", std::make_shared<BEncodedString>(target.Bytes()));
}

std::shared_ptr<ResponseMessage>
FindNode::CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                         std::shared_ptr<QueryMessage> query) const {
    return std::make_shared<FindNodeResponse>(std::move(properties), std::move(query));
}

void FindNode::Handle(DhtEngine& engine, const std::shared_ptr<Node>&, const Platform::IPEndPoint& source) {
    // Read before anything is built: a query that lacks its target throws here and no reply goes
    // out.
    const NodeId target = Target();
    // The dereference needs a "t" string, which MessageFactory has checked for every message it
    // makes.
    auto response = std::make_shared<FindNodeResponse>(engine.LocalId(), *TransactionId());
    if (auto exact = engine.RoutingTable().FindNode(target))
        response->SetNodes(exact->CompactNode());
    else
        response->SetNodes(Node::CompactNode(engine.RoutingTable().GetClosest(target)));
    engine.Reply(std::move(response), source);
}

FindNodeResponse::FindNodeResponse(const NodeId& id, const BEncodedString& tid) : ResponseMessage(id, tid) {
    ReturnValues().Add("nodes", std::make_shared<BEncodedString>());
}

const BEncodedString* FindNodeResponse::Nodes() const {
    const auto* value = ReturnValues().Find("nodes");
    return value ? value->As<BEncodedString>() : nullptr;
}

void FindNodeResponse::SetNodes(BEncodedString nodes) {
    // Set rather than Add, since our own constructor has already put an empty string under this
    // key.
    ReturnValues().Set("nodes", std::make_shared<BEncodedString>(std::move(nodes)));
}

void FindNodeResponse::Handle(DhtEngine& engine, const std::shared_ptr<Node>&, const Platform::IPEndPoint&) {
    if (const auto* nodes = Nodes())
        for (auto& node : Node::FromCompactNode(nodes->Bytes()))
            engine.Add(node);
}

} // namespace Kelvane::Dht::Messages
