// Shared fixtures of the DHT tests: a listener that records what the DHT
// sends instead of sending it, datagram builders, and running code on the
// "DhtLoop" where the DHT's state lives.
#pragma once

#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "dht/messages/MessageFactory.hpp"
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kelvane::Testing {

using namespace Kelvane::Dht;
using namespace Kelvane::BEncoding;

// Holds the datagram already decoded, so a test reads its keys with TextOf or GetAs instead of
// comparing bytes.
struct SentDatagram {
    std::shared_ptr<BEncodedDictionary> Message;
    Platform::IPEndPoint Destination;
};

// Stands in for the network side: Send decodes and stores, Take empties the store. The mutex
// guards the vector, so Send may run on one thread while a test calls Take on another.
class RecordingListener final : public DhtListener {
public:
    RecordingListener() : DhtListener(Platform::IPEndPoint(Platform::IPAddress::Loopback, 0)) {}
    void Start() override {}
    void Send(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& destination) override {
        // Decoding runs before the push, so a datagram that is not a bencoded dictionary throws
        // out of Send and leaves no entry behind.
        std::lock_guard lock(mutex);
        sent.push_back({BEncodedValue::Decode<BEncodedDictionary>(datagram), destination});
    }
    std::vector<SentDatagram> Take() {
        std::lock_guard lock(mutex);
        // Moves the entries out and leaves an empty vector under the same lock, so a datagram is
        // handed out by a single Take and later calls see just what was sent since.
        return std::exchange(sent, {});
    }
    std::mutex mutex;
    std::vector<SentDatagram> sent;
};

// Polls until the predicate holds or the limit passes; the last answer.
template <typename P> bool WaitFor(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right even if the system time is set during the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more check after the limit: a predicate that turned true during the last sleep still
    // counts, and a limit of zero still runs it once.
    return predicate();
}

// The callable is moved into the job, so pass a copy if it is needed again. The plain auto return
// type hands back a value and not a reference into the loop's state.
template <typename F> auto OnDhtLoop(F f) {
    return DhtEngine::MainLoop().QueueWaitJob(std::move(f));
}

inline std::shared_ptr<BEncodedString> Str(std::string_view text) {
    return std::make_shared<BEncodedString>(text);
}
inline std::shared_ptr<BEncodedString> Bytes(std::span<const std::uint8_t> bytes) {
    return std::make_shared<BEncodedString>(bytes);
}
inline std::shared_ptr<BEncodedNumber> Num(std::int64_t n) {
    return std::make_shared<BEncodedNumber>(n);
}

// Twenty bytes make a full id; tests pass 19 or 21 to build ids that must be refused.
inline std::vector<std::uint8_t> IdBytes(std::uint8_t fill, std::size_t size = 20) {
    return std::vector<std::uint8_t>(size, fill);
}

// A query dictionary: {"t": tid, "y": "q", "q": name, "a": arguments + id}.
inline std::vector<std::uint8_t> Query(std::string_view tid, std::string_view name,
                                       std::vector<std::uint8_t> id,
                                       std::vector<BEncodedDictionary::Pair> arguments = {}) {
    auto a = std::make_shared<BEncodedDictionary>();
    a->Add("id", Bytes(id));
    // Set replaces where Add would throw, so a test may pass its own "id" to override the one
    // added above.
    for (auto& [key, value] : arguments)
        a->Set(key, value);
    // The order written here does not reach the wire: the encoder sorts keys, giving a, q, t, y.
    BEncodedDictionary d{{"t", Str(tid)}, {"y", Str("q")}, {"q", Str(name)}, {"a", a}};
    return d.Encode();
}

// Mirrors Query with the "r" dictionary in place of "q" and "a"; an "id" among the values again
// replaces the first one.
inline std::vector<std::uint8_t> Response(std::string_view tid, std::vector<std::uint8_t> id,
                                          std::vector<BEncodedDictionary::Pair> values = {}) {
    auto r = std::make_shared<BEncodedDictionary>();
    r->Add("id", Bytes(id));
    for (auto& [key, value] : values)
        r->Set(key, value);
    BEncodedDictionary d{{"t", Str(tid)}, {"y", Str("r")}, {"r", r}};
    return d.Encode();
}

inline std::vector<std::uint8_t> Error(std::string_view tid, int code, std::string_view text) {
    // The code comes before the text in the list: Error("ad", 203, "bad token") encodes as
    // d1:eli203e9:bad tokene1:t2:ad1:y1:ee.
    BEncodedDictionary d{{"t", Str(tid)},
                         {"y", Str("e")},
                         {"e", std::make_shared<BEncodedList>(BEncodedList{Num(code), Str(text)})}};
    return d.Encode();
}

// When GetAs finds no string under the key the result is "", which looks the same as a string that
// is present but empty.
inline std::string TextOf(const BEncodedDictionary& d, std::string_view key) {
    auto s = d.GetAs<BEncodedString>(key);
    return s ? std::string(s->TextView()) : std::string();
}

} // namespace Kelvane::Testing
