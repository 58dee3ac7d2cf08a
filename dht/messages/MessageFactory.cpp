/*
 * Decodes a datagram in two stages: bytes to a dictionary, then dictionary to a message chosen by
 * "y" and, for a query, by its name in a fixed table. The message takes over the same dictionary,
 * not a rebuilt one, so fields that were not checked stay in it. Every refusal returns null and
 * sets error; success leaves error untouched, so callers must test the pointer and not the text.
 */
#include "dht/messages/MessageFactory.hpp"

#include "dht/messages/AnnouncePeer.hpp"
#include "dht/messages/ErrorMessage.hpp"
#include "dht/messages/FindNode.hpp"
#include "dht/messages/GetPeers.hpp"
#include "dht/messages/Ping.hpp"
#include "dht/messages/ResponseMessage.hpp"

namespace Kelvane::Dht::Messages {

using namespace BEncoding;

namespace {

// T needs a constructor taking just the dictionary; the lambda's result converts to a QueryMessage
// pointer, so T must derive from that class.
template <typename T> MessageFactory::Creator CreatorOf() {
    return [](std::shared_ptr<BEncodedDictionary> dictionary) {
        return std::make_shared<T>(std::move(dictionary));
    };
}

bool HasId(const BEncodedDictionary* arguments) {
    if (!arguments)
        return false;
    auto id = arguments->GetAs<BEncodedString>("id");
    return id && id->Size() == NodeId::Size;
}

// Present and 20 bytes, or absent (a missing argument is the handler's to answer).
bool AbsentOrTwentyBytes(const BEncodedDictionary& arguments, std::string_view key) {
    const auto* value = arguments.Find(key);
    if (!value)
        return true;
    const auto* text = value->As<BEncodedString>();
    return text && text->Size() == NodeId::Size;
}

} // namespace

const std::map<std::string, MessageFactory::Creator, std::less<>>& MessageFactory::QueryNames() {
    // Built on the first call and constant afterwards; the language makes that first build happen
    // once even with several threads. std::less<> lets find take a string_view without making a
    // string.
    static const std::map<std::string, Creator, std::less<>> names{
        {std::string(AnnouncePeer::QueryName), CreatorOf<AnnouncePeer>()},
        {std::string(FindNode::QueryName), CreatorOf<FindNode>()},
        {std::string(GetPeers::QueryName), CreatorOf<GetPeers>()},
        {std::string(Ping::QueryName), CreatorOf<Ping>()},
    };
    return names;
}

std::shared_ptr<Message> MessageFactory::DecodeMessage(std::span<const std::uint8_t> datagram,
                                                       std::string& error) {
    std::shared_ptr<BEncodedValue> value;
    try {
        // Bad bencoding is ordinary input from the network, so the exception becomes a dropped
        // datagram here and goes no further.
        value = BEncodedValue::Decode(datagram, false);
    } catch (const std::exception& e) {
        error = std::string("Undecodable datagram: ") + e.what();
        return nullptr;
    }
    if (value->Kind() != BEncodedKind::Dictionary) {
        error = "The datagram is not a dictionary";
        return nullptr;
    }
    return DecodeMessage(std::static_pointer_cast<BEncodedDictionary>(std::move(value)), error);
}

std::shared_ptr<Message> MessageFactory::DecodeMessage(std::shared_ptr<BEncodedDictionary> dictionary,
                                                       std::string& error) {
    auto tid = dictionary->GetAs<BEncodedString>("t");
    // An id of 16 bytes passes and one of 17 does not; an empty string passes too.
    if (!tid || tid->Size() > MaxTransactionIdLength) {
        error = "Missing or bad transaction ID";
        return nullptr;
    }
    auto type = dictionary->GetAs<BEncodedString>("y");
    if (!type) {
        error = "Missing message type";
        return nullptr;
    }
    if (*type == "q") {
        auto name = dictionary->GetAs<BEncodedString>("q");
        auto arguments = dictionary->GetAs<BEncodedDictionary>("a");
        if (!name) {
            error = "Missing query name";
            return nullptr;
        }
        const auto& names = QueryNames();
        auto creator = names.find(name->TextView());
        if (creator == names.end()) {
            error = "Unknown query " + name->Text();
            return nullptr;
        }
        // HasId comes first because it rejects a null "a", which the next two calls dereference.
        if (!HasId(arguments.get()) || !AbsentOrTwentyBytes(*arguments, "target") ||
            !AbsentOrTwentyBytes(*arguments, "info_hash")) {
            error = "Query arguments are malformed";
            return nullptr;
        }
        return creator->second(std::move(dictionary));
    }
    if (*type == "r") {
        if (!HasId(dictionary->GetAs<BEncodedDictionary>("r").get())) {
            error = "Response dictionary was invalid";
            return nullptr;
        }
        return std::make_shared<ResponseMessage>(std::move(dictionary));
    }
    // The "e" list is not checked, since ErrorMessage's readers fall back on defaults.
    if (*type == "e")
        return std::make_shared<ErrorMessage>(std::move(dictionary));
    error = "Unknown message type";
    return nullptr;
}

} // namespace Kelvane::Dht::Messages
