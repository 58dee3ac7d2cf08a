/*
 * Wraps one shared bencoded dictionary: what is built here, decoded into it or set on it is the
 * same data that Encode writes out. No field is cached, so a change to the dictionary shows at
 * once in the length, the bytes and the transaction id.
 */
#include "dht/messages/Message.hpp"

#include "engine/bencoding/BEncodingException.hpp"
#include "engine/common/Exceptions.hpp"

namespace Kelvane::Dht::Messages {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedString;

Message::Message(std::string_view type) : properties_(std::make_shared<BEncodedDictionary>()) {
    properties_->Add("y", std::make_shared<BEncodedString>(type));
    properties_->Add("v", std::make_shared<BEncodedString>(Version));
}

Message::Message(std::shared_ptr<BEncodedDictionary> properties) : properties_(std::move(properties)) {
    if (!properties_)
        throw Platform::ArgumentNullException("properties");
}

int Message::ByteLength() const {
    return static_cast<int>(properties_->LengthInBytes());
}

void Message::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    auto value = BEncoding::BEncodedValue::Decode(buffer, offset, length, false);
    if (value->Kind() != BEncoding::BEncodedKind::Dictionary)
        throw BEncoding::BEncodingException("A DHT message must be a dictionary");
    // Swapped in only after decoding and the type check succeed, so a failure leaves the old
    // dictionary in place. Neither "y" nor the arguments are looked at here.
    properties_ = std::static_pointer_cast<BEncodedDictionary>(std::move(value));
}

int Message::Encode(std::span<std::uint8_t> buffer, int offset) const {
    if (offset < 0)
        throw Platform::ArgumentOutOfRangeException("offset");
    const std::size_t written = properties_->Encode(buffer, static_cast<std::size_t>(offset));
    // By the time this throws, the bytes are already in the buffer, so its contents must not be
    // sent.
    if (static_cast<int>(written) != ByteLength())
        throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
    return static_cast<int>(written);
}

std::vector<std::uint8_t> Message::Encode() const {
    return properties_->Encode();
}

// Doing nothing is the default: ErrorMessage and PingResponse rely on it.
void Message::Handle(DhtEngine&, const std::shared_ptr<Node>&, const Platform::IPEndPoint&) {}

const BEncodedString* Message::TransactionId() const {
    const auto* value = properties_->Find("t");
    return value ? value->As<BEncodedString>() : nullptr;
}

void Message::SetTransactionId(BEncodedString id) {
    // Set replaces an earlier id, so a message can be given a new one.
    properties_->Set("t", std::make_shared<BEncodedString>(std::move(id)));
}

NodeId Message::IdOf(const BEncodedDictionary* arguments) {
    if (!arguments)
        throw Common::MessageException("The message has no arguments");
    auto id = arguments->GetAs<BEncodedString>("id");
    if (!id || id->Size() != NodeId::Size)
        throw Common::MessageException("The message's id is not 20 bytes");
    return NodeId(id->Bytes());
}

} // namespace Kelvane::Dht::Messages
