// shell-scale: the app shell with many saved torrents, for the benchmarks.
//     shell-scale [COUNT] [IDLE_SECONDS]
// Makes COUNT small torrents (one 1 KiB file each, complete on disk, each with
// its .settings saying Seeding and a .fastresume) in a fresh data folder, then
// measures, in a new controller: the restore (until every torrent is
// registered and Seeding, with no hash check), a full save with every file
// rewritten (the first one, which also makes the files' spares, and the next,
// as every later save is) and a save with nothing changed, the longest time the engine loop
// was held during those saves, and the idle process's memory and CPU.
// Prints one "name value unit" line per figure.
#include "app/SerializableEngineSettings.hpp"
#include "app/SerializableTorrentSettings.hpp"
#include "app/SettingsStore.hpp"
#include "app/TorrentController.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace Kelvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string Sha1(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Bytes(std::string_view text) {
    return std::to_string(text.size()) + ":" + std::string(text);
}

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Posts a probe to the engine loop every millisecond and keeps the longest
// delay one waited before it ran: how long the loop was held by other work.
class LoopProbe {
public:
    void Start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto posted = Clock::now();
                std::atomic<bool> ran{false};
                Client::ClientEngine::MainLoop().QueueTask([&, posted] {
                    const auto waited = Clock::now() - posted;
                    auto longest = longest_.load();
                    while (waited > longest && !longest_.compare_exchange_weak(longest, waited)) {
                    }
                    ran = true;
                });
                while (!ran)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    Clock::duration Stop() {
        stop_ = true;
        thread_.join();
        return longest_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<Clock::duration> longest_{Clock::duration::zero()};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    // Under $HALVORN_BENCH_DATA when set (a tmpfs spares a full disk; the saves' fsyncs then cost less).
    const char* under = std::getenv("HALVORN_BENCH_DATA");
    std::string pattern = std::string(under && *under ? under : "/tmp") + "/halvorn-shell-scale-XXXXXX";
    fs::create_directories(fs::path(pattern).parent_path());
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path root = pattern;
    const fs::path data = root / "data";
    const fs::path downloads = root / "downloads";
    fs::create_directories(data / "Torrents");
    fs::create_directories(downloads);
    ::setenv("HALVORN_DATA_DIR", data.c_str(), 1);

    auto settings = std::make_shared<GUI::DataModel::SerializableEngineSettings>();
    settings->SetSavePath(downloads.string());
    settings->SetListenPort(0);
    settings->SaveAsync().Get();
    for (int i = 0; i < count; ++i) {
        const std::string name = "t" + std::to_string(i) + ".bin";
        std::string content(1024, static_cast<char>('a' + i % 26));
        content.replace(0, std::to_string(i).size(), std::to_string(i));
        Write(downloads / name, content);
        const std::string info = "d6:lengthi1024e4:name" + Bytes(name) + "12:piece lengthi16384e6:pieces" +
                                 Bytes(Sha1(content)) + "e";
        const std::string torrent = "d4:info" + info + "e";
        const std::string file = "t" + std::to_string(i) + ".torrent";
        Write(data / "Torrents" / file, torrent);
        Write(data / "Torrents" / (file + ".fastresume"), "d8:bitfield1:\x80"
                                                          "15:bitfield_lengthi1e8:infohash" +
                                                              Bytes(Sha1(info)) + "7:versioni1ee");
        GUI::DataModel::SerializableTorrentSettings saved;
        saved.State = Common::TorrentState::Seeding;
        saved.DownloadFolder = downloads.string();
        saved.TorrentName = name;
        saved.StopOnComplete = false;
        saved.TorrentFilesSettings =
            std::vector<GUI::DataModel::SerializableTorrentSettings::SerializableTorrentFileSettings>{
                {name, Common::Priority::Normal}};
        Write(data / "Torrents" / (file + ".settings"), saved.ToXml());
    }
    GUI::SettingsStore::ForgetKnownContent();
    ::sync();

    GUI::TorrentControllerOptions options;
    options.Settings = GUI::DataModel::SerializableEngineSettings::Load();
    options.ListenAddress = Platform::IPAddress::Parse("127.0.0.1");
    auto controller = GUI::TorrentController::Create(options);
    std::atomic<int> hashing{0};
    controller->TorrentStateChanged.Subscribe([&](const Client::TorrentStateChangedEventArgs& args) {
        if (args.NewState() == Common::TorrentState::Hashing)
            ++hashing;
    });
    const auto started = Clock::now();
    controller->EnsureInitializedAsync().Get();
    const auto restored = Clock::now();
    int seeding = 0;
    for (const auto& row : controller->Snapshot())
        seeding += row.State == Common::TorrentState::Seeding;
    std::printf("restore_torrents %d count\n", static_cast<int>(controller->Torrents().size()));
    std::printf("restore_seeding %d count\n", seeding);
    std::printf("restore_hash_checks %d count\n", hashing.load());
    std::printf("restore_time %.1f ms\n", Milliseconds(restored - started));

    LoopProbe probe;
    probe.Start();
    GUI::SettingsStore::ForgetKnownContent(); // every file is written again
    auto saveStart = Clock::now();
    controller->SaveAllAsync().Get();
    // The first save in a data folder also makes every file's spare.
    std::printf("save_full_first_time %.1f ms\n", Milliseconds(Clock::now() - saveStart));
    GUI::SettingsStore::ForgetKnownContent();
    saveStart = Clock::now();
    controller->SaveAllAsync().Get();
    std::printf("save_full_time %.1f ms\n", Milliseconds(Clock::now() - saveStart));
    saveStart = Clock::now();
    controller->SaveAllAsync().Get();
    std::printf("save_unchanged_time %.1f ms\n", Milliseconds(Clock::now() - saveStart));
    std::printf("save_longest_loop_hold %.2f ms\n", Milliseconds(probe.Stop()));

    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The engine's own tick, for comparison: the loop held with no save running.
    LoopProbe idleProbe;
    idleProbe.Start();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("idle_longest_loop_hold %.2f ms\n", Milliseconds(idleProbe.Stop()));
    const double cpuBefore = CpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu =
        (CpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - idleStart).count();
    std::printf("idle_cpu %.2f percent_of_one_core\n", cpu * 100.0);
    std::printf("idle_rss %.1f MiB\n", RssKiB() / 1024.0);
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    ::_exit(0);
}
