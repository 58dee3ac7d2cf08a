// Turns a received datagram into a message, or says why it is dropped. Only
// the shape is checked here (safe on any thread, no state): a dictionary with
// a string "t" and a known "y"; a query with a known name, its "a" dictionary
// and a 20-byte "id"; a response with its "r" dictionary and a 20-byte "id".
// A "target" or "info_hash" that is present but not 20 bytes drops the
// message too: every id of the table and every key of the announce store is
// 20 bytes. Whether a response answers one of our queries is the message
// loop's to decide; until then it is a plain ResponseMessage.
#pragma once

#include "dht/messages/Message.hpp"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Kelvane::Dht::Messages {

class QueryMessage;

class MessageFactory {
public:
    using Creator =
        std::function<std::shared_ptr<QueryMessage>(std::shared_ptr<BEncoding::BEncodedDictionary>)>;

    // Transaction ids longer than this are refused: ours are 2 bytes, other
    // clients use 2 to 4, and an answer copies the id back.
    static constexpr std::size_t MaxTransactionIdLength = 16;

    // The message, or null with the reason in error.
    static std::shared_ptr<Message> DecodeMessage(std::span<const std::uint8_t> datagram, std::string& error);
    static std::shared_ptr<Message> DecodeMessage(std::shared_ptr<BEncoding::BEncodedDictionary> dictionary,
                                                  std::string& error);

    // "announce_peer", "find_node", "get_peers", "ping".
    static const std::map<std::string, Creator, std::less<>>& QueryNames();
};

} // namespace Kelvane::Dht::Messages
