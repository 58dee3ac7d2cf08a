// The block data path on loopback: piece messages framed, sent, received and
// decoded by PeerIO over a real TCP pair, one message in flight per
// direction as a peer's send queue has it, the way a block travels from a
// seed to us. Reports bytes per second of piece data; compare CPU time with
// real time to see what the path costs beyond the kernel's copy.
#include "engine/client/ClientEngine.hpp"
#include "engine/client/PeerIO.hpp"
#include "engine/client/connections/ConnectionRegistry.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/connections/SocketListener.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/rates/PauseLimiter.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/BufferManager.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace Kelvane::Client;
using namespace Kelvane::Client::Connections;

namespace {

struct Pair {
    std::shared_ptr<SocketListener> listener;
    std::shared_ptr<IConnection> outgoing;
    std::shared_ptr<IConnection> incoming;
};

Pair Connect() {
    Pair pair;
    pair.listener = std::make_shared<SocketListener>(
        Kelvane::Platform::IPEndPoint(Kelvane::Platform::IPAddress::Parse("127.0.0.91"), 0));
    auto accepted = std::make_shared<std::promise<std::shared_ptr<IConnection>>>();
    pair.listener->ConnectionReceived.Subscribe(
        [accepted](const ConnectionReceivedEventArgs& e) { accepted->set_value(e.Connection()); });
    pair.listener->Start();
    pair.outgoing = ConnectionRegistry::Create(
        Kelvane::Platform::Uri::Parse("tcp://" + pair.listener->EndPoint().ToString()));
    auto connected = std::make_shared<std::promise<bool>>();
    NetworkIO::EnqueueConnect(pair.outgoing, [connected](bool ok, int) { connected->set_value(ok); });
    if (!connected->get_future().get())
        throw std::runtime_error("loopback connect failed");
    pair.incoming = accepted->get_future().get();
    pair.listener->Stop();
    return pair;
}

// Counts what has arrived and what has gone, for the benchmark thread to wait on.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    int received = 0;
    int sent = 0;
    bool failed = false;

    void Count(int& counter, bool ok) {
        {
            std::lock_guard lock(mutex);
            if (ok)
                ++counter;
            else
                failed = true;
        }
        changed.notify_all();
    }
};

void BM_PeerIOPieceLoopback(benchmark::State& state) {
    const int messagesPerIteration = 64;
    auto pair = Connect();
    const bool fromAccepted = state.range(0) != 0;
    auto sender = fromAccepted ? pair.incoming : pair.outgoing;
    auto receiver = fromAccepted ? pair.outgoing : pair.incoming;
    auto message = std::make_shared<Messages::PieceMessage>(1, 0, 16384);
    ClientEngine::BufferManager()->GetBuffer(message->Data, 16384);
    // A torrent's group as the engine makes it: pause first, never unlimited.
    auto limiter = std::make_shared<RateLimiterGroup>();
    limiter->Add(std::make_shared<PauseLimiter>([] { return false; }));

    Progress progress;
    std::function<void(int)> send = [&](int left) {
        PeerIO::EnqueueSendMessage(sender, nullptr, message, limiter, nullptr, nullptr,
                                   [&, left](bool ok, int) {
                                       progress.Count(progress.sent, ok);
                                       if (ok && left > 1)
                                           send(left - 1);
                                   });
    };
    std::function<void(int)> receive = [&](int left) {
        PeerIO::EnqueueReceiveMessage(receiver, nullptr, limiter, nullptr, nullptr,
                                      [&, left](bool ok, std::shared_ptr<Messages::PeerMessage>) {
                                          progress.Count(progress.received, ok);
                                          if (ok && left > 1)
                                              receive(left - 1);
                                      });
    };
    for (auto _ : state) {
        {
            std::lock_guard lock(progress.mutex);
            progress.received = progress.sent = 0;
        }
        receive(messagesPerIteration);
        send(messagesPerIteration);
        // Both chains end before the next begins: one send in flight per connection.
        std::unique_lock lock(progress.mutex);
        if (!progress.changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] {
                                           return progress.failed ||
                                                  (progress.received == messagesPerIteration &&
                                                   progress.sent == messagesPerIteration);
                                       }) ||
            progress.failed) {
            state.SkipWithError("transfer failed or stalled");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * messagesPerIteration * 16384);
    pair.outgoing->Dispose();
    pair.incoming->Dispose();
}
// 0: the dialling end sends; 1: the accepting end sends.
BENCHMARK(BM_PeerIOPieceLoopback)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
