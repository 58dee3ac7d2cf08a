/*
 * Feeds datagrams to the message decoder and checks what it makes of them, then checks the
 * messages the DHT builds itself. Well-formed input comes mostly from the shared Query, Response
 * and Error builders; input those builders cannot produce is written out as raw bencoding. A
 * refused datagram shows up as a null message, not as an exception, so one bad packet needs no
 * handler at the call site.
 */
#include "dht/messages/MessageFactory.hpp"

#include "dht/messages/AnnouncePeer.hpp"
#include "dht/messages/ErrorMessage.hpp"
#include "dht/messages/FindNode.hpp"
#include "dht/messages/GetPeers.hpp"
#include "dht/messages/GetPeersResponse.hpp"
#include "dht/messages/Ping.hpp"
#include "tests/dht/DhtTestSupport.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Testing;
using namespace Kelvane::Dht::Messages;

namespace {

// Drops the error text, since these tests look only at whether a message came out and of which
// type.
std::shared_ptr<Message> Decode(const std::vector<std::uint8_t>& bytes) {
    std::string error;
    return MessageFactory::DecodeMessage(bytes, error);
}

// For datagrams that the builders cannot make, such as one without "t" or one cut off before its
// end.
std::vector<std::uint8_t> Raw(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(MessageFactoryTest, WellFormedMessagesDecodeByType) {
    auto ping = Decode(Query("aa", "ping", IdBytes(1)));
    ASSERT_TRUE(ping);
    // The cast checks the concrete class that the factory picked from the "q" name; the base
    // pointer alone would not show it.
    EXPECT_TRUE(dynamic_cast<Ping*>(ping.get()));
    EXPECT_EQ(ping->Id(), NodeId(IdBytes(1)));
    auto findNode = Decode(Query("ab", "find_node", IdBytes(1), {{"target", Bytes(IdBytes(2))}}));
    ASSERT_TRUE(dynamic_cast<FindNode*>(findNode.get()));
    EXPECT_EQ(static_cast<FindNode&>(*findNode).Target(), NodeId(IdBytes(2)));
    // The type comes from "y" alone: a response does not name the query it answers.
    EXPECT_EQ(Decode(Response("ac", IdBytes(3)))->Type(), MessageType::Response);
    auto error = Decode(Error("ad", 203, "bad token"));
    ASSERT_TRUE(error);
    EXPECT_EQ(static_cast<ErrorMessage&>(*error).ErrorCode(), 203);
    EXPECT_EQ(static_cast<ErrorMessage&>(*error).ErrorText(), "bad token");
}

TEST(MessageFactoryTest, MalformedDatagramsAreDropped) {
    // Each entry departs from a valid message in one respect, so a case that decodes points at a
    // single missing check. Ids, targets and info hashes are tried at 19 or 21 bytes because only
    // exactly 20 is accepted.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"not bencoded", Raw("hello")},
        {"a list", Raw("l1:ae")},
        {"truncated", Raw("d1:t2:aa1:y1:q")},
        {"no t", Raw("d1:y1:q1:q4:ping1:ad2:id20:aaaaaaaaaaaaaaaaaaaaee")},
        {"t not a string", Raw("d1:ti5e1:y1:q1:q4:ping1:ad2:id20:aaaaaaaaaaaaaaaaaaaaee")},
        {"t too long", Query(std::string(40, 'x'), "ping", IdBytes(1))},
        {"no y", Raw("d1:t2:aa1:q4:ping1:ad2:id20:aaaaaaaaaaaaaaaaaaaaee")},
        {"unknown y", Raw("d1:t2:aa1:y1:z1:q4:ping1:ad2:id20:aaaaaaaaaaaaaaaaaaaaee")},
        {"unknown query", Query("aa", "vote", IdBytes(1))},
        {"query without a", Raw("d1:t2:aa1:y1:q1:q4:pinge")},
        {"id of 19 bytes", Query("aa", "ping", IdBytes(1, 19))},
        {"id of 21 bytes", Query("aa", "ping", IdBytes(1, 21))},
        {"target of 19 bytes", Query("aa", "find_node", IdBytes(1), {{"target", Bytes(IdBytes(2, 19))}})},
        {"info_hash of 21 bytes",
         Query("aa", "get_peers", IdBytes(1), {{"info_hash", Bytes(IdBytes(2, 21))}})},
        {"response id of 19 bytes", Response("aa", IdBytes(1, 19))},
        {"response without r", Raw("d1:t2:aa1:y1:re")},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(Decode(bytes)) << name;
    // The id of twenty 0xFF bytes is an id like any other.
    EXPECT_TRUE(Decode(Query("aa", "ping", IdBytes(0xFF))));
}

TEST(MessageFactoryTest, BuiltMessagesCarryVersionAndFullIds) {
    // Two leading zero bytes are the risky case: an id written from its numeric value would shrink
    // to 18 bytes, and a receiver that demands 20 would drop the message.
    std::vector<std::uint8_t> id(20, 7);
    id[0] = 0;
    id[1] = 0;
    GetPeers query{NodeId(id), NodeId(IdBytes(9))};
    // The transaction id is set before encoding, as it becomes the "t" of the query.
    query.SetTransactionId(BEncodedString("xy"));
    auto decoded = BEncodedValue::Decode<BEncodedDictionary>(query.Encode());
    EXPECT_EQ(TextOf(*decoded, "v"), "KV06");
    EXPECT_EQ(TextOf(*decoded, "y"), "q");
    EXPECT_EQ(TextOf(*decoded, "q"), "get_peers");
    auto arguments = decoded->GetAs<BEncodedDictionary>("a");
    ASSERT_TRUE(arguments);
    EXPECT_EQ(arguments->GetAs<BEncodedString>("id")->Size(), 20u);
    // ByteLength has to agree with what Encode writes, or a buffer sized by it would not fit.
    EXPECT_EQ(query.ByteLength(), static_cast<int>(query.Encode().size()));
}

// Nodes and values exclude each other: whichever is set first wins, and setting the other throws.
TEST(MessageFactoryTest, GetPeersResponseHoldsValuesOrNodes) {
    GetPeersResponse withNodes(NodeId(IdBytes(1)), BEncodedString("t1"), BEncodedString("token"));
    // Even an empty node string counts as set, so the rule goes by presence and not by content.
    withNodes.SetNodes(BEncodedString(""));
    EXPECT_THROW(withNodes.SetValues(std::make_shared<BEncodedList>()),
                 Kelvane::Platform::InvalidOperationException);
    // The refused call must leave the response as it was, with no values in it.
    EXPECT_FALSE(withNodes.Values());
    GetPeersResponse withValues(NodeId(IdBytes(1)), BEncodedString("t1"), BEncodedString("token"));
    // One usable peer, a string that is not 6 bytes long, and a peer with port 0. Peers() skips
    // the last two and keeps going.
    withValues.SetValues(std::make_shared<BEncodedList>(
        BEncodedList{Bytes(std::vector<std::uint8_t>{127, 0, 0, 1, 0x1A, 0xE1}), Str("junk"),
                     Bytes(std::vector<std::uint8_t>{127, 0, 0, 2, 0, 0})}));
    EXPECT_THROW(withValues.SetNodes(BEncodedString("")), Kelvane::Platform::InvalidOperationException);
    EXPECT_FALSE(withValues.Nodes());
    const auto peers = withValues.Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].ToString(), "127.0.0.1:6881");
    // The token travels in the same dictionary as the values; the asking node needs it for a later
    // announce.
    EXPECT_EQ(TextOf(withValues.ReturnValues(), "token"), "token");
}

} // namespace
