// dht-lookup: one DHT node of ours on a loopback address, bootstrapped from a
// given node, that looks an info hash up once it is ready and prints how long
// the lookup took, how many queries it sent and how many peers it found:
//   lookup SECONDS QUERIES PEERS
// The bootstrap node is the only router; nothing leaves loopback.
//
//   dht-lookup --address 127.0.0.90 --bootstrap 127.0.0.100:PORT --hash HEX [--settle SECONDS]
#include "bench/drivers/DriverSupport.hpp"
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "dht/GetPeersTask.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

using namespace Kelvane;

int main(int argc, char** argv) {
    std::string address = "127.0.0.90";
    std::string bootstrap;
    std::string hash;
    double settle = 2.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--address")
            address = argv[i + 1];
        else if (flag == "--bootstrap")
            bootstrap = argv[i + 1];
        else if (flag == "--hash")
            hash = argv[i + 1];
        else if (flag == "--settle")
            settle = std::stod(argv[i + 1]);
    }
    if (bootstrap.empty() || hash.size() != 40 || address.rfind("127.", 0) != 0 ||
        bootstrap.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "usage: dht-lookup --address 127.0.0.x --bootstrap 127.0.0.y:PORT --hash HEX\n");
        return 2;
    }
    try {
        auto listener =
            std::make_shared<Dht::DhtListener>(Platform::IPEndPoint(Platform::IPAddress::Parse(address), 0));
        listener->Start();
        auto engine = Dht::DhtEngine::Create(listener);
        engine->SetBootstrapRouters({bootstrap});
        engine->Start(std::nullopt);
        const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (engine->State() != Client::DhtState::Ready && std::chrono::steady_clock::now() < readyBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (engine->State() != Client::DhtState::Ready) {
            std::fprintf(stderr, "dht-lookup: not ready\n");
            return 1;
        }
        // Let the bootstrap's pings settle, so only the lookup is counted.
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));

        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::uint64_t before = 0;
        std::shared_ptr<Dht::GetPeersTask> task;
        const auto infoHash = Common::InfoHash::FromHex(hash);
        const auto begun = std::chrono::steady_clock::now();
        Dht::DhtEngine::MainLoop().QueueWaitTask([&] {
            before = engine->MessageLoop().QueriesSent();
            task = std::make_shared<Dht::GetPeersTask>(engine, Dht::NodeId(infoHash.Bytes()));
            task->Completed.Subscribe([&] {
                std::lock_guard lock(mutex);
                done = true;
                ended.notify_all();
            });
            task->Execute();
        });
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
            std::fprintf(stderr, "dht-lookup: the lookup did not end\n");
            return 1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        const auto queries = Dht::DhtEngine::MainLoop().QueueWaitJob(
            [&] { return engine->MessageLoop().QueriesSent() - before; });
        std::printf("lookup %.3f %llu %zu\n", seconds, static_cast<unsigned long long>(queries),
                    Dht::DhtEngine::MainLoop().QueueWaitJob([&] { return task->PeersFound(); }));
        std::fflush(stdout);
        engine->Stop();
        engine->Dispose();
        return 0;
    } catch (...) {
        std::fprintf(stderr, "dht-lookup: %s\n", Drivers::Reason(std::current_exception()).c_str());
        return 1;
    }
}
