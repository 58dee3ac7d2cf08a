// One round of announces of 1,000 torrents to one UDP tracker on loopback
// (a scripted tracker in this process, answering connect and announce): the
// engine-loop time to send the round, the time until every announce has
// come back and been handled on the engine loop, and how many sockets the
// trackers hold. Targets: the round under 1 s of engine-loop time (the
// whole round, sending and handling, bounds it), one socket.
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/client/tracker/UdpTrackerSocket.hpp"
#include "engine/common/Torrent.hpp"
#include "tests/engine/client/tracker/FakeUdpTracker.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace Kelvane;
using Testing::FakeUdpTracker;

// Measures announces without starting a torrent: a thousand managers are only registered, and
// their tracker managers are called directly. TorrentFor builds each torrent in memory as bencoded
// text that names the scripted tracker. Each round queues the whole batch on the engine loop, then
// waits on the benchmark's thread for the returned tasks. Setup and teardown lie outside the timed
// rounds, and the counters are read before the managers are unregistered.
std::shared_ptr<Common::Torrent> TorrentFor(int index, const std::string& announce) {
    // Bencoding puts a string's length in bytes before it: index 7 gives 14:announce-7.bin. The
    // index also makes each info dictionary, and so its info hash, different.
    auto bytes = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
    const std::string name = "announce-" + std::to_string(index) + ".bin";
    // Bencoding wants the keys in sorted order. One piece of 16384 bytes covers the file, so a
    // single 20-byte hash is enough.
    const std::string info = "d6:lengthi16384e4:name" + bytes(name) + "12:piece lengthi16384e6:pieces" +
                             bytes(std::string(20, '\x5a')) + "e";
    const std::string text = "d8:announce" + bytes(announce) + "4:info" + info + "e";
    return Common::Torrent::Load(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void BM_UdpAnnounceRoundOf1000Torrents(benchmark::State& state) {
    FakeUdpTracker tracker("127.0.0.1", "127.0.0.3");
    tracker.SetScript([](const std::vector<std::uint8_t>& datagram) {
        // In the UDP tracker protocol a request carries its action at byte 8, and 0 means connect.
        // Other datagrams are answered as announces.
        const bool connect = FakeUdpTracker::Int32(datagram, 8) == 0;
        return std::vector<FakeUdpTracker::Reply>{{connect
                                                       ? FakeUdpTracker::ConnectAnswer(datagram, 42)
                                                       : FakeUdpTracker::AnnounceAnswer(datagram, 1800, {})}};
    });
    auto settings = std::make_shared<Client::EngineSettings>("/tmp", 0);
    settings->SetListenAddress(Platform::IPAddress::Loopback);
    auto engine = Client::ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());
    auto torrentSettings = std::make_shared<Client::TorrentSettings>();
    torrentSettings->DhtEnabled.store(false);
    std::vector<std::shared_ptr<Client::TorrentManager>> managers;
    for (int i = 0; i < 1000; ++i) {
        managers.push_back(Client::TorrentManager::Create(TorrentFor(i, tracker.Url()),
                                                          "/tmp/halvorn-announce-bench", torrentSettings));
        engine->Register(managers.back());
    }
    double sendSeconds = 0;
    double roundSeconds = 0;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        std::vector<Platform::Task<>> announces;
        announces.reserve(managers.size());
        // The call returns once the lambda has run, so the vector needs no lock and the next clock
        // reading marks the end of sending.
        Client::MainLoop::EngineLoop().QueueWaitTask([&] {
            for (const auto& manager : managers)
                announces.push_back(manager->TrackerManager()->Announce(Client::Tracker::TorrentEvent::None));
        });
        const auto sent = std::chrono::steady_clock::now();
        // The announces are already under way, so waiting in turn takes about as long as the
        // slowest, not the sum. The 60 seconds apply to each wait, not to the round.
        for (const auto& announce : announces)
            announce.WaitFor(std::chrono::seconds(60));
        const auto done = std::chrono::steady_clock::now();
        sendSeconds += std::chrono::duration<double>(sent - begun).count();
        roundSeconds += std::chrono::duration<double>(done - begun).count();
        // UseManualTime below makes the library report this value instead of its own clock.
        state.SetIterationTime(std::chrono::duration<double>(done - begun).count());
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["send_loop_ms"] = 1000 * sendSeconds / rounds;
    state.counters["round_ms"] = 1000 * roundSeconds / rounds;
    state.counters["sockets"] = Client::Tracker::UdpTrackerSocket::OpenSockets();
    // The count runs over all rounds and includes connects: 5001 datagrams in 5 rounds would show
    // as 1000.2.
    state.counters["datagrams"] = static_cast<double>(tracker.Datagrams().size()) / rounds;
    for (const auto& manager : managers)
        engine->Unregister(manager);
    engine->Dispose();
}
BENCHMARK(BM_UdpAnnounceRoundOf1000Torrents)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
