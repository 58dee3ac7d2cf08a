// DHT datagrams as any host on the internet may send them: a message decodes
// or is dropped with a reason; a message that decodes encodes, and its
// encoding decodes to a message of the same type and transaction. The compact
// node lists of responses decode whatever their length.
#include "tests/fuzz/FuzzTarget.hpp"

#include "dht/Node.hpp"
#include "dht/messages/MessageFactory.hpp"
#include "engine/bencoding/BEncodedString.hpp"

using namespace Kelvane;

HALVORN_FUZZ_TARGET(DhtMessage) {
    std::string error;
    std::shared_ptr<Dht::Messages::Message> message;
    try {
        message = Dht::Messages::MessageFactory::DecodeMessage(data, error);
    } catch (const Platform::Exception&) {
        FUZZ_CHECK(false && "a datagram is dropped with a reason, never with an exception");
    }
    if (!message) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    (void)message->ToString();
    (void)message->Id();
    const auto encoded = message->Encode();
    FUZZ_CHECK(static_cast<int>(encoded.size()) == message->ByteLength());
    std::string again;
    const auto decoded = Dht::Messages::MessageFactory::DecodeMessage(encoded, again);
    FUZZ_CHECK(decoded != nullptr);
    FUZZ_CHECK(decoded->Type() == message->Type());
    FUZZ_CHECK(decoded->Encode() == encoded);
    for (const auto* key : {"r", "a"}) {
        const auto body = message->Properties().GetAs<BEncoding::BEncodedDictionary>(key);
        if (!body)
            continue;
        if (const auto nodes = body->GetAs<BEncoding::BEncodedString>("nodes")) {
            const auto list = Dht::Node::FromCompactNode(nodes->Bytes());
            FUZZ_CHECK(list.size() == nodes->Size() / Dht::Node::CompactNodeSize);
            FUZZ_CHECK(Dht::Node::CompactNode(list).Size() == list.size() * Dht::Node::CompactNodeSize);
        }
    }
}
