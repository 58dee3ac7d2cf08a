/*
 * Tests a DhtEngine from the outside: bencoded datagrams are pushed into its message loop under
 * whatever source endpoint a test names, and what the engine sends is read back from a
 * RecordingListener. Exchange joins the two halves, and queries the engine starts itself are
 * picked up with Collect. The engine works on its own loop, so replies have to be waited for, and
 * routing table, stored torrents and pending queries are looked at through OnDhtLoop. Within a
 * test the steps build on each other: nodes, tokens and peers left by one exchange are what the
 * next one is checked against.
 */
#include "dht/DhtEngine.hpp"

#include "dht/GetPeersTask.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/Ping.hpp"
#include "tests/dht/DhtTestSupport.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace Kelvane::Testing;
using Kelvane::Client::DhtState;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

// gtest builds a fresh fixture for each test, so every test begins with an empty routing table and
// an empty recorder, and absolute counts such as 0 or 1 can be expected.
class DhtEngineTest : public ::testing::Test {
protected:
    DhtEngineTest() : watchdog_(std::chrono::seconds(120), "DhtEngineTest") {
        listener = std::make_shared<RecordingListener>();
        engine = DhtEngine::Create(listener);
        // Set before any query goes out. A query without an answer is sent again, so this short
        // limit lets the silent node test reach its final timeout quickly.
        engine->SetTimeOut(std::chrono::milliseconds(150));
    }
    // The last test has already disposed the engine when this runs, so Dispose has to accept a
    // second call.
    ~DhtEngineTest() override { engine->Dispose(); }

    // Hands a datagram to the engine as the listener would, and waits until
    // the engine has sent count datagrams in answer.
    std::vector<SentDatagram> Exchange(const std::vector<std::uint8_t>& datagram, const IPEndPoint& from,
                                       std::size_t count = 1) {
        // Received only hands the datagram over; the answer is made later on the loop, hence the
        // wait. Datagrams sent earlier and not yet taken would be mixed into the result, so tests
        // collect as they go.
        engine->MessageLoop().Received(datagram, from);
        return Collect(count);
    }
    // Each Take yields only what was sent since the last one, so the pieces are gathered in all.
    // The result can be shorter than count when WaitFor gives up, or longer when more was sent,
    // which is why callers assert the exact size before indexing.
    std::vector<SentDatagram> Collect(std::size_t count) {
        std::vector<SentDatagram> all;
        WaitFor([&] {
            for (auto& sent : listener->Take())
                all.push_back(std::move(sent));
            return all.size() >= count;
        });
        return all;
    }
    // Lets the pump run a few rounds, then gives what was sent.
    std::vector<SentDatagram> Quiet() {
        // That nothing is sent cannot be waited for as an event, so this sleeps for a fixed time.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return listener->Take();
    }

    static IPEndPoint At(const char* address, int port) {
        return IPEndPoint(IPAddress::Parse(address), port);
    }

    // Declared first, so it is built before the engine and destroyed after it: creating and
    // disposing the engine also happen while it is alive.
    Watchdog watchdog_;
    std::shared_ptr<RecordingListener> listener;
    std::shared_ptr<DhtEngine> engine;
};

// Only an answer, with "y" equal to "r", carries this dictionary; an error reply has a list under
// "e" instead.
std::shared_ptr<BEncodedDictionary> ReturnValues(const SentDatagram& sent) {
    return sent.Message->GetAs<BEncodedDictionary>("r");
}

TEST_F(DhtEngineTest, FindNodeAnswersAtTheSourceWithTheExactOrTheClosestNodes) {
    const auto alice = At("127.0.0.11", 5000);
    auto sent = Exchange(Query("f1", "find_node", IdBytes(0x11), {{"target", Bytes(IdBytes(0x22))}}), alice);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Destination, alice);
    EXPECT_EQ(TextOf(*sent[0].Message, "t"), "f1");
    // The asker entered the table before the answer was made: it is the one
    // node the answer can name.
    auto nodes = ReturnValues(sent[0])->GetAs<BEncodedString>("nodes");
    ASSERT_TRUE(nodes);
    // One compact node is 26 bytes: 20 of id, 4 of IPv4 address and 2 of port. The size therefore
    // proves that exactly one node was named.
    ASSERT_EQ(nodes->Size(), 26u);
    EXPECT_EQ(Node::FromCompactNode(nodes->Bytes(), 0)->EndPoint, alice);

    // Asked for a known id exactly, only that node; asked by a known id from
    // another port, the answer goes to that port and the table keeps alice's.
    const auto elsewhere = At("127.0.0.11", 5001);
    sent = Exchange(Query("f2", "find_node", IdBytes(0x11), {{"target", Bytes(IdBytes(0x11))}}), elsewhere);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Destination, elsewhere);
    EXPECT_EQ(ReturnValues(sent[0])->GetAs<BEncodedString>("nodes")->Size(), 26u);
    // The same id has just written from port 5001, yet the entry must still hold port 5000.
    // Otherwise anyone quoting a known id could redirect its entry.
    EXPECT_EQ(OnDhtLoop([&] { return engine->RoutingTable().FindNode(NodeId(IdBytes(0x11)))->EndPoint; }),
              alice);

    // Without a target: the generic error, with the query's transaction id.
    sent = Exchange(Query("f3", "find_node", IdBytes(0x11)), alice);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(TextOf(*sent[0].Message, "y"), "e");
    EXPECT_EQ(TextOf(*sent[0].Message, "t"), "f3");
    auto error = sent[0].Message->GetAs<BEncodedList>("e");
    EXPECT_EQ(error->GetAs<BEncodedNumber>(0)->Number(), 201);
    EXPECT_EQ(error->GetAs<BEncodedString>(1)->Text(), "Misshandle received message!");
}

TEST_F(DhtEngineTest, AnnouncesAreStoredOnlyWithTheTokenOfTheirEndpoint) {
    const auto bob = At("127.0.0.12", 6000);
    const auto hash = IdBytes(0x5A);
    // get_peers has to come first, since its answer is where the token for a later announce is
    // handed out.
    auto sent = Exchange(Query("g1", "get_peers", IdBytes(0x12), {{"info_hash", Bytes(hash)}}), bob);
    ASSERT_EQ(sent.size(), 1u);
    auto values = ReturnValues(sent[0]);
    ASSERT_TRUE(values->ContainsKey("nodes"));
    EXPECT_FALSE(values->ContainsKey("values"));
    auto token = values->GetAs<BEncodedString>("token");
    ASSERT_TRUE(token);

    // Bad tokens, and the good token from another port, store nothing.
    for (const auto& [from, withToken] : std::vector<std::pair<IPEndPoint, std::shared_ptr<BEncodedString>>>{
             {bob, Str("forged")}, {At("127.0.0.12", 6001), token}, {At("127.0.0.13", 6000), token}}) {
        // Each case changes one thing: bob's own endpoint with a made-up token, his address with
        // port 6001, then another address with port 6000. So the token is bound to both address
        // and port, not to the node id, which stays the same throughout.
        sent = Exchange(Query("a1", "announce_peer", IdBytes(0x12),
                              {{"info_hash", Bytes(hash)}, {"port", Num(7777)}, {"token", withToken}}),
                        from);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(TextOf(*sent[0].Message, "y"), "e");
        EXPECT_EQ(TextOf(*sent[0].Message, "t"), "a1");
        EXPECT_EQ(sent[0].Message->GetAs<BEncodedList>("e")->GetAs<BEncodedNumber>(0)->Number(), 203);
    }
    // A refused announce must not even leave an empty entry for the hash behind.
    EXPECT_EQ(OnDhtLoop([&] { return engine->Torrents().TorrentCount(); }), 0u);
    sent = Exchange(Query("g2", "get_peers", IdBytes(0x12), {{"info_hash", Bytes(hash)}}), bob);
    EXPECT_TRUE(ReturnValues(sent[0])->ContainsKey("nodes"));

    // The right token: stored under the announced port, once however often.
    for (int i = 0; i < 2; ++i) {
        // The token is still the one from g1: it stays good after the g2 lookup and can be used
        // more than once.
        sent = Exchange(Query("a2", "announce_peer", IdBytes(0x12),
                              {{"info_hash", Bytes(hash)}, {"port", Num(7777)}, {"token", token}}),
                        bob);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(TextOf(*sent[0].Message, "y"), "r");
    }
    // implied_port: the port it sends from.
    Exchange(
        Query("a3", "announce_peer", IdBytes(0x12),
              {{"info_hash", Bytes(hash)}, {"port", Num(1)}, {"implied_port", Num(1)}, {"token", token}}),
        bob);
    // The exchange before this one waited for its reply, so that announce is already handled and
    // sent[0] here is the answer to g3.
    sent = Exchange(Query("g3", "get_peers", IdBytes(0x12), {{"info_hash", Bytes(hash)}}), bob);
    auto peers = ReturnValues(sent[0])->GetAs<BEncodedList>("values");
    ASSERT_TRUE(peers);
    std::vector<std::string> texts;
    for (const auto& item : *peers)
        texts.push_back(Node::ReadCompactEndpoint(item->As<BEncodedString>()->Bytes().data()).ToString());
    // The order of the peers in the answer is not part of what is tested.
    std::sort(texts.begin(), texts.end());
    // Both a2 announces collapse into port 7777, and a3 adds bob's source port 6000. The port 1 it
    // carried appears nowhere, because implied_port overrides it.
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.12:6000", "127.0.0.12:7777"}));
    // With peers to give, the answer leaves out the nodes that it offered while there were none.
    EXPECT_FALSE(ReturnValues(sent[0])->ContainsKey("nodes"));
}

TEST_F(DhtEngineTest, AnswersMatchOnlyTheirQueryAtItsEndpoint) {
    const auto carol = At("127.0.0.14", 7000);
    // This node is given to the query only and not put in the table, so finding it there later can
    // only be the work of its answer.
    auto node = std::make_shared<Node>(NodeId(IdBytes(0x14)), carol);
    std::vector<SendQueryEventArgs> ends;
    std::mutex mutex;
    OnDhtLoop([&] {
        std::make_shared<SendQueryTask>(engine, std::make_shared<Messages::Ping>(engine->LocalId()), node,
                                        [&](const SendQueryEventArgs& args) {
                                            // The callback runs on the engine's loop while the
                                            // test thread polls ends, so both sides take the
                                            // mutex.
                                            std::lock_guard lock(mutex);
                                            ends.push_back(args);
                                        })
            ->Execute();
    });
    auto sent = Collect(1);
    ASSERT_EQ(sent.size(), 1u);
    // The engine picks the transaction id, so a matching reply can only be made after reading it
    // from the sent ping.
    const std::string tid = TextOf(*sent[0].Message, "t");
    ASSERT_EQ(tid.size(), 2u);

    // The right id from the wrong port, and a query reusing our id, leave it
    // waiting; the query is answered all the same.
    engine->MessageLoop().Received(Response(tid, IdBytes(0x14)), At("127.0.0.14", 7001));
    // Waiting for this answer also gives the stray response before it time to be handled, ahead of
    // the checks below.
    sent = Exchange(Query(tid, "ping", IdBytes(0x15)), At("127.0.0.15", 7000));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(TextOf(*sent[0].Message, "y"), "r");
    // The one pending query is our own ping: neither the stray response nor the query with the
    // same id has used it up.
    EXPECT_EQ(OnDhtLoop([&] { return engine->MessageLoop().PendingQueries(); }), 1u);
    // An answer from the wrong port must not bring its id into the table either.
    EXPECT_FALSE(OnDhtLoop([&] { return static_cast<bool>(engine->RoutingTable().FindNode(node->Id)); }));

    engine->MessageLoop().Received(Response(tid, IdBytes(0x14)), carol);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return !ends.empty();
    }));
    EXPECT_TRUE(ends[0].Response);
    EXPECT_TRUE(OnDhtLoop([&] { return static_cast<bool>(engine->RoutingTable().FindNode(node->Id)); }));
    // A second copy of the answer finds nothing waiting.
    engine->MessageLoop().Received(Response(tid, IdBytes(0x14)), carol);
    // Gives the duplicate time to be handled; a second callback would show up as a second entry in
    // ends.
    Quiet();
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(DhtEngineTest, AnErrorReplyEndsItsQueryAndAddsNoNode) {
    const auto dave = At("127.0.0.16", 7000);
    auto node = std::make_shared<Node>(NodeId(IdBytes(0x16)), dave);
    std::optional<SendQueryEventArgs> end;
    std::mutex mutex;
    OnDhtLoop([&] {
        std::make_shared<SendQueryTask>(engine, std::make_shared<Messages::Ping>(engine->LocalId()), node,
                                        [&](const SendQueryEventArgs& args) {
                                            std::lock_guard lock(mutex);
                                            end = args;
                                        })
            ->Execute();
    });
    auto sent = Collect(1);
    ASSERT_EQ(sent.size(), 1u);
    // The reply has the right transaction id and endpoint, so it ends the query just as an answer
    // would, but through Error instead of Response.
    engine->MessageLoop().Received(Error(TextOf(*sent[0].Message, "t"), 202, "busy"), dave);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return end.has_value();
    }));
    ASSERT_TRUE(end->Error);
    EXPECT_EQ(end->Error->ErrorCode(), 202);
    // Unlike a proper answer, an error reply does not earn its sender a place in the table.
    EXPECT_EQ(OnDhtLoop([&] { return engine->RoutingTable().CountNodes(); }), 0);
    EXPECT_EQ(OnDhtLoop([&] { return engine->MessageLoop().PendingQueries(); }), 0u);
}

TEST_F(DhtEngineTest, ASilentNodeIsAskedThreeTimesWithOneTransactionId) {
    auto node = std::make_shared<Node>(NodeId(IdBytes(0x17)), At("127.0.0.17", 7000));
    // Atomic because the callback sets it on the engine's loop while the test thread polls it.
    std::atomic<bool> timedOut{false};
    OnDhtLoop([&] {
        std::make_shared<SendQueryTask>(engine, std::make_shared<Messages::Ping>(engine->LocalId()), node,
                                        [&](const SendQueryEventArgs& args) { timedOut = args.TimedOut(); })
            ->Execute();
    });
    auto sent = Collect(3);
    ASSERT_TRUE(WaitFor([&] { return timedOut.load(); }));
    // Checked after the timeout was reported, so a resend following the third would be caught
    // here.
    EXPECT_TRUE(Quiet().empty());
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& datagram : sent)
        EXPECT_EQ(TextOf(*datagram.Message, "t"), TextOf(*sent[0].Message, "t"));
    // One failure is counted for each unanswered send. The count is read from the very Node object
    // given to the task, as this node is in no table.
    EXPECT_EQ(OnDhtLoop([&] { return node->FailedCount; }), 3);
}

TEST_F(DhtEngineTest, StartsBootstrapsAndSavesNodes) {
    std::vector<DhtState> states;
    std::mutex mutex;
    // The handler reads the state from the engine at the moment of the event, so the list records
    // what a subscriber would see.
    engine->StateChanged().Subscribe([&] {
        std::lock_guard lock(mutex);
        states.push_back(engine->State());
    });
    EXPECT_EQ(engine->State(), DhtState::NotReady);
    // No saved nodes and no router: the bootstrap ends at once, Ready.
    engine->Start(std::nullopt);
    EXPECT_EQ(engine->State(), DhtState::Ready);
    engine->Start(std::nullopt);
    {
        std::lock_guard lock(mutex);
        // The first Start gives Initialising and Ready; the second, on an engine already Ready,
        // raises only Ready again.
        EXPECT_EQ(states, (std::vector<DhtState>{DhtState::Initialising, DhtState::Ready, DhtState::Ready}));
    }
    // "le" is an empty bencoded list, so saving an empty table still yields something
    // ReadSavedNodes can parse.
    EXPECT_EQ(engine->SaveNodes(), (std::vector<std::uint8_t>{'l', 'e'}));

    // Two nodes in the table, one of them Bad: only the other is saved.
    OnDhtLoop([&] {
        auto good = std::make_shared<Node>(NodeId(IdBytes(0x21)), At("127.0.0.21", 1));
        auto bad = std::make_shared<Node>(NodeId(IdBytes(0x22)), At("127.0.0.22", 2));
        // Reaching MaxFailures is what makes a node Bad, without having to let real queries time
        // out.
        bad->FailedCount = Node::MaxFailures;
        engine->RoutingTable().Add(good);
        engine->RoutingTable().Add(bad);
    });
    const auto saved = engine->SaveNodes();
    // 31 bytes: "l" and "e" around the list, the prefix "26:", and one compact node.
    ASSERT_EQ(saved.size(), 2u + 3u + 26u);
    const auto nodes = DhtEngine::ReadSavedNodes(saved);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->EndPoint.ToString(), "127.0.0.21:1");
}

TEST_F(DhtEngineTest, DamagedSavedNodesGiveWhatCanBeRead) {
    std::vector<std::uint8_t> mixed = {'l'};
    auto append = [&](std::string_view text) { mixed.insert(mixed.end(), text.begin(), text.end()); };
    // The list is built by hand, with a string too short for a compact node and a number placed
    // ahead of the good entry. The reader must step over both rather than stop at the first.
    append("5:short");
    append("i42e");
    append("26:");
    auto node = Node::CompactNode({std::make_shared<Node>(NodeId(IdBytes(0x31)), At("127.0.0.31", 9))});
    mixed.insert(mixed.end(), node.Bytes().begin(), node.Bytes().end());
    append("e");
    EXPECT_EQ(DhtEngine::ReadSavedNodes(mixed).size(), 1u);
    // Three inputs with no list to read: bytes that are not bencoding, a valid number where a list
    // belongs, and nothing at all. Each must give an empty result and not throw.
    EXPECT_TRUE(DhtEngine::ReadSavedNodes(std::vector<std::uint8_t>{'x', 'y'}).empty());
    EXPECT_TRUE(DhtEngine::ReadSavedNodes(std::vector<std::uint8_t>{'i', '1', 'e'}).empty());
    EXPECT_TRUE(DhtEngine::ReadSavedNodes(std::vector<std::uint8_t>{}).empty());

    // Start takes them: the readable node is pinged and asked for nodes.
    engine->Start(mixed);
    auto sent = Collect(2);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& datagram : sent)
        EXPECT_EQ(datagram.Destination.ToString(), "127.0.0.31:9");
}

TEST_F(DhtEngineTest, ALookupOnAnEmptyTableEndsAtOnceAndADisposedEngineRefusesWork) {
    bool ended = OnDhtLoop([&] {
        auto task = std::make_shared<GetPeersTask>(engine, NodeId(IdBytes(0x41)));
        task->Execute();
        // Read in the same loop callback as Execute, so the task must have ended inside that call;
        // with no node to ask, no reply could end it later.
        return !task->Active();
    });
    EXPECT_TRUE(ended);
    engine->Dispose();
    EXPECT_THROW(engine->GetPeers(Kelvane::Common::InfoHash(IdBytes(1))),
                 Kelvane::Platform::ObjectDisposedException);
    EXPECT_THROW(engine->Start(std::nullopt), Kelvane::Platform::ObjectDisposedException);
    // Stop, unlike GetPeers and Start, must not throw on a disposed engine, so shutting down in
    // either order works.
    engine->Stop();
}

} // namespace
