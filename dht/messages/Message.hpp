// The base of every KRPC message (BEP 5): one bencoded dictionary carried
// alone in one UDP datagram, with a transaction id ("t"), a type ("y": "q",
// "r" or "e") and, in what we build, our version ("v"). The dictionary is the
// message; the classes below give its fields names.
//
// Handle is what this node does on receipt. The message loop calls it on the
// "DhtLoop" with the node of the sender's id and the datagram's source, which
// is where every reply goes.
#pragma once

#include "dht/NodeId.hpp"
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/client/messages/Message.hpp"
#include "platform/IPEndPoint.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace Kelvane::Dht {
class DhtEngine;
class Node;
} // namespace Kelvane::Dht

namespace Kelvane::Dht::Messages {

enum class MessageType { Query, Response, Error };

class Message : public Client::Messages::Message {
public:
    static constexpr std::string_view Version = "KV06";

    int ByteLength() const override;
    // Replaces the dictionary with the one decoded from the range (lax key
    // order); anything but a dictionary is a BEncodingException.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;
    std::vector<std::uint8_t> Encode() const;

    virtual MessageType Type() const = 0;
    // The sender's id ("id" of "a" or "r"; 0 for an error).
    virtual NodeId Id() const = 0;

    virtual void Handle(DhtEngine& engine, const std::shared_ptr<Node>& node,
                        const Platform::IPEndPoint& source);

    const BEncoding::BEncodedDictionary& Properties() const { return *properties_; }
    BEncoding::BEncodedDictionary& Properties() { return *properties_; }

    // The "t" value; null when absent or not a string.
    const BEncoding::BEncodedString* TransactionId() const;
    void SetTransactionId(BEncoding::BEncodedString id);

    std::string ToString() const override { return properties_->ToString(); }

protected:
    // A new message of type "y" carrying our version.
    explicit Message(std::string_view type);
    // Over a received dictionary, unchanged.
    explicit Message(std::shared_ptr<BEncoding::BEncodedDictionary> properties);

    // The 20-byte "id" of a received "a" or "r" dictionary (checked on decoding).
    static NodeId IdOf(const BEncoding::BEncodedDictionary* arguments);

    std::shared_ptr<BEncoding::BEncodedDictionary> properties_;
};

} // namespace Kelvane::Dht::Messages
