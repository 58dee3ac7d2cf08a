// many-torrents: one engine with many torrents, for the benchmarks.
//     many-torrents [LOADED] [RUNNING] [IDLE_SECONDS]      (default 2000 500 10)
// Registers LOADED torrents of 64 MiB (256 KiB pieces) from fast-resume
// records (no hash check; no data on disk, no trackers, no DHT, no peer
// exchange), starts RUNNING of them (half seeding, half half-downloaded) and,
// with no peer anywhere, measures for IDLE_SECONDS the engine loop's time per
// tick (ClientEngine::TickTime: the median and the longest tick) and the
// process's CPU. Prints one "name value unit" line per figure.
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/IPAddress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Kelvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t TorrentSize = 64ll << 20;
constexpr int PieceLength = 256 << 10;
constexpr int Pieces = static_cast<int>(TorrentSize / PieceLength);

std::string Bytes(std::string_view text) {
    return std::to_string(text.size()) + ":" + std::string(text);
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<Common::Torrent> MakeTorrent(int index, std::mt19937_64& random) {
    std::string hashes(static_cast<std::size_t>(Pieces) * 20, '\0');
    for (auto& byte : hashes)
        byte = static_cast<char>(random());
    const std::string name = "t" + std::to_string(index) + ".bin";
    const std::string info = "d6:lengthi" + std::to_string(TorrentSize) + "e4:name" + Bytes(name) +
                             "12:piece lengthi" + std::to_string(PieceLength) + "e6:pieces" + Bytes(hashes) +
                             "e";
    const std::string encoded = "d4:info" + info + "e";
    return Common::Torrent::Load(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
}

} // namespace

int main(int argc, char** argv) {
    const int loaded = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int running = std::min(loaded, argc > 2 ? std::atoi(argv[2]) : 500);
    const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 10;
    char pattern[] = "/tmp/halvorn-many-torrents-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path root = pattern;

    auto settings = std::make_shared<Client::EngineSettings>(root.string(), 0);
    settings->SetListenAddress(Platform::IPAddress::Parse("127.0.0.1"));
    auto engine = Client::ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());

    std::mt19937_64 random(7);
    std::vector<std::shared_ptr<Client::TorrentManager>> managers;
    const auto loadStart = Clock::now();
    for (int i = 0; i < loaded; ++i) {
        auto torrentSettings = std::make_shared<Client::TorrentSettings>();
        torrentSettings->DhtEnabled.store(false);
        torrentSettings->PeerExchangeEnabled.store(false);
        auto torrent = MakeTorrent(i, random);
        auto manager = Client::TorrentManager::Create(torrent, root.string(), torrentSettings);
        Common::BitField have(Pieces);
        // Even torrents are complete, odd ones have their first half.
        for (int p = 0; p < Pieces; ++p)
            have.Set(p, i % 2 == 0 || p < Pieces / 2);
        manager->LoadFastResume(Common::FastResume(torrent->InfoHash(), have));
        engine->Register(manager);
        managers.push_back(std::move(manager));
    }
    const auto loadTime = Clock::now() - loadStart;
    for (int i = 0; i < running; ++i)
        managers[static_cast<std::size_t>(i)]->Start();
    int hashing = 0;
    for (const auto& manager : managers)
        hashing += manager->State() == Common::TorrentState::Hashing;
    std::printf("loaded %d count\n", loaded);
    std::printf("running %d count\n", running);
    std::printf("hash_checks %d count\n", hashing);
    std::printf("load_time %.1f ms\n", std::chrono::duration<double, std::milli>(loadTime).count());

    // Let the first ticks of the started torrents pass.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<double> ticks; // milliseconds, one per tick seen
    std::int64_t lastTime = engine->TickTime();
    int lastCount = engine->TickCount();
    const double cpuBefore = CpuSeconds();
    const auto idleStart = Clock::now();
    const auto idleEnd = idleStart + std::chrono::seconds(idleSeconds);
    while (Clock::now() < idleEnd) {
        // Ticks come every 500 ms: a poll every 50 ms sees each one on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::int64_t time = engine->TickTime();
        const int count = engine->TickCount();
        if (time != lastTime && count != lastCount)
            ticks.push_back(static_cast<double>(time - lastTime) / 1e6 / (count - lastCount));
        if (time != lastTime) {
            lastTime = time;
            lastCount = count;
        }
    }
    const double cpu =
        (CpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - idleStart).count();
    std::sort(ticks.begin(), ticks.end());
    const double median = ticks.empty() ? 0 : ticks[ticks.size() / 2];
    const double longest = ticks.empty() ? 0 : ticks.back();
    std::printf("ticks %zu count\n", ticks.size());
    std::printf("tick_median %.3f ms\n", median);
    std::printf("tick_longest %.3f ms\n", longest);
    std::printf("idle_cpu %.2f percent_of_one_core\n", cpu * 100.0);
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // The figures are out; tearing down 2,000 torrents measures nothing.
    ::_exit(0);
}
