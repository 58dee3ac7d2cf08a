/*
 * Builds the part common to our queries, "q" and an "a" holding our id, to which a derived
 * constructor adds its own arguments through Parameters. No "t" is set here.
 */
#include "dht/messages/QueryMessage.hpp"

#include "engine/common/Exceptions.hpp"

namespace Kelvane::Dht::Messages {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedString;

QueryMessage::QueryMessage(const NodeId& id, std::string_view queryName) : Message("q") {
    properties_->Add("q", std::make_shared<BEncodedString>(queryName));
    auto arguments = std::make_shared<BEncodedDictionary>();
    arguments->Add("id", std::make_shared<BEncodedString>(id.Bytes()));
    properties_->Add("a", std::move(arguments));
}

std::string_view QueryMessage::QueryName() const {
    auto name = properties_->GetAs<BEncodedString>("q");
    // The view points into the dictionary's string, so it must not outlive this message's "q".
    return name ? name->TextView() : std::string_view();
}

NodeId QueryMessage::IdArgument(std::string_view key) const {
    auto value = Parameters().GetAs<BEncodedString>(key);
    // MessageFactory lets a missing target or info_hash through, so received queries can end here
    // too.
    if (!value)
        throw Common::MessageException("The query has no " + std::string(key));
    if (value->Size() != NodeId::Size)
        throw Common::MessageException("The query's " + std::string(key) + " is not 20 bytes");
    return NodeId(value->Bytes());
}

} // namespace Kelvane::Dht::Messages
