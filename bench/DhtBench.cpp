// The DHT's costs on its loop: decoding and handling one received message
// (a mix of get_peers, find_node, ping and announce_peer) against a routing
// table offered 10,000 nodes and a store of 10,000 announced peers, encoding
// a typical answer, and the memory the table and the store take.
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "dht/messages/FindNodeResponse.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>

using namespace Kelvane;
using namespace Kelvane::Dht;
using namespace Kelvane::BEncoding;

namespace {

// Builds an engine with a filled routing table and peer store behind a listener that drops
// whatever is sent, so no socket takes part in the timings. Queries are encoded before the clock
// starts and then handed in runs to the DHT loop, while the answer benchmark needs no engine and
// works on the calling thread. Populated fills the table and the store inside a task on that loop,
// and the benchmarks that use it dispose the engine once their readings are taken. Fixed random
// seeds give successive runs the same ids.
class SilentListener final : public DhtListener {
public:
    SilentListener() : DhtListener(Platform::IPEndPoint(Platform::IPAddress::Loopback, 0)) {}
    void Start() override {}
    void Send(std::span<const std::uint8_t>, const Platform::IPEndPoint&) override {}
};

std::vector<std::uint8_t> RandomId(std::mt19937& random) {
    std::vector<std::uint8_t> id(20);
    for (auto& byte : id)
        byte = static_cast<std::uint8_t>(random());
    return id;
}

// Turns a counter into a distinct endpoint: the low address byte is 0x7F, the low 24 bits of n
// fill the other three, and the port stays within 1024 to 61023. For n = 100000 the port is 1024 +
// 40000 = 41024. Two values of n below 2^24 never share an address.
Platform::IPEndPoint Endpoint(std::uint32_t n) {
    return Platform::IPEndPoint(Platform::IPAddress(0x0000007Fu | (n & 0xFFFFFF) << 8), 1024 + (n % 60000));
}

// Nests the sender's id and the extra arguments under "a" and returns the encoded bytes, which own
// their storage and can be replayed long after the dictionaries are gone.
std::vector<std::uint8_t> Query(const std::string& tid, std::string_view name,
                                const std::vector<std::uint8_t>& id,
                                std::vector<BEncodedDictionary::Pair> extra) {
    auto a = std::make_shared<BEncodedDictionary>();
    a->Add("id", std::make_shared<BEncodedString>(std::span<const std::uint8_t>(id)));
    for (auto& [key, value] : extra)
        a->Set(key, value);
    BEncodedDictionary d{{"t", std::make_shared<BEncodedString>(tid)},
                         {"y", std::make_shared<BEncodedString>("q")},
                         {"q", std::make_shared<BEncodedString>(name)},
                         {"a", a}};
    return d.Encode();
}

// An engine whose table was offered 10,000 nodes and whose store holds
// 10,000 peers (20 torrents of 500), on the "DhtLoop".
std::shared_ptr<DhtEngine> Populated(std::mt19937& random, std::vector<std::vector<std::uint8_t>>& hashes) {
    auto engine = DhtEngine::Create(std::make_shared<SilentListener>());
    // The wait lets the lambda use the caller's references, and it means the engine is returned
    // only after both fills are complete.
    DhtEngine::MainLoop().QueueWaitTask([&] {
        for (std::uint32_t i = 0; i < 10000; ++i)
            engine->RoutingTable().Add(std::make_shared<Node>(NodeId(RandomId(random)), Endpoint(i)));
        for (int t = 0; t < 20; ++t) {
            hashes.push_back(RandomId(random));
            // Peers are numbered from 100000, clear of the nodes' 0 to 9999: torrent 3, peer 7
            // becomes 101507, and the last one is 109999.
            for (std::uint32_t p = 0; p < 500; ++p)
                engine->Torrents().Add(NodeId(hashes.back()), Endpoint(100000 + t * 500 + p));
        }
    });
    return engine;
}

void BM_DhtHandleMessage(benchmark::State& state) {
    std::mt19937 random(1);
    std::vector<std::vector<std::uint8_t>> hashes;
    auto engine = Populated(random, hashes);
    // 999999 lies outside the node and peer ranges, so the sender is an endpoint that Populated
    // did not use. The token is generated for this same endpoint, which is also the one passed to
    // HandleNow.
    const Platform::IPEndPoint source = Endpoint(999999);
    // A token of the source's, for valid announces.
    const auto token =
        DhtEngine::MainLoop().QueueWaitJob([&] { return engine->Tokens().GenerateToken(source); });
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int i = 0; i < 64; ++i) {
        const auto sender = RandomId(random);
        // Two letters keep the 64 transaction ids distinct: i = 27 gives "bb" and i = 63 gives
        // "lc".
        const std::string tid = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)};
        // Odd messages name a stored torrent, even ones a fresh random hash. As the kind follows i
        // % 4, get_peers asks for hashes outside the store, while announce_peer names torrents
        // that Populated filled; i = 23 picks hashes[3].
        auto hash = i % 2 ? hashes[static_cast<std::size_t>(i) % hashes.size()] : RandomId(random);
        auto hashValue = std::make_shared<BEncodedString>(std::span<const std::uint8_t>(hash));
        switch (i % 4) {
        case 0:
            datagrams.push_back(Query(tid, "get_peers", sender, {{"info_hash", hashValue}}));
            break;
        case 1:
            datagrams.push_back(Query(tid, "find_node", sender,
                                      {{"target", std::make_shared<BEncodedString>(
                                                      std::span<const std::uint8_t>(RandomId(random)))}}));
            break;
        case 2:
            datagrams.push_back(Query(tid, "ping", sender, {}));
            break;
        default:
            datagrams.push_back(Query(tid, "announce_peer", sender,
                                      {{"info_hash", hashValue},
                                       {"port", std::make_shared<BEncodedNumber>(6881)},
                                       {"token", std::make_shared<BEncodedString>(token)}}));
        }
    }
    // Lives across iterations and wraps over the datagrams. With 64 of them and 64 handled per
    // task, each task replays the whole mix once.
    std::size_t next = 0;
    for (auto _ : state) {
        // One message per task would measure the hand-over; a run of them
        // measures what the loop spends per message.
        DhtEngine::MainLoop().QueueWaitTask([&] {
            for (int i = 0; i < 64; ++i)
                engine->MessageLoop().HandleNow(datagrams[next++ % datagrams.size()], source);
        });
    }
    state.SetItemsProcessed(state.iterations() * 64);
    engine->Dispose();
}
BENCHMARK(BM_DhtHandleMessage)->Unit(benchmark::kMicrosecond);

void BM_DhtEncodeFindNodeAnswer(benchmark::State& state) {
    std::mt19937 random(2);
    std::vector<std::shared_ptr<Node>> nodes;
    for (std::uint32_t i = 0; i < 8; ++i)
        nodes.push_back(std::make_shared<Node>(NodeId(RandomId(random)), Endpoint(i)));
    for (auto _ : state) {
        // The id is drawn inside the timed loop, so the result includes 20 random draws as well as
        // packing the eight nodes and encoding.
        Messages::FindNodeResponse response(NodeId(RandomId(random)), BEncodedString("aa"));
        response.SetNodes(Node::CompactNode(nodes));
        benchmark::DoNotOptimize(response.Encode());
    }
}
BENCHMARK(BM_DhtEncodeFindNodeAnswer);

void BM_DhtTableAndStoreMemory(benchmark::State& state) {
    std::size_t bytes = 0;
    int nodes = 0;
    std::size_t peers = 0;
    for (auto _ : state) {
        // Heap bytes in use before the engine exists. The later difference therefore covers the
        // engine and the local hashes besides the table and the store.
        const auto before = mallinfo2().uordblks;
        std::mt19937 random(3);
        std::vector<std::vector<std::uint8_t>> hashes;
        auto engine = Populated(random, hashes);
        bytes = mallinfo2().uordblks - before;
        nodes = engine->NodeCount();
        // The peer count is read on the loop that filled the store, and before Dispose, as is the
        // node count.
        peers = DhtEngine::MainLoop().QueueWaitJob([&] { return engine->Torrents().PeerCount(); });
        engine->Dispose();
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["nodes_in_table"] = nodes;
    state.counters["peers_stored"] = static_cast<double>(peers);
}
BENCHMARK(BM_DhtTableAndStoreMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
