// The desktop app as a process: started offscreen on a temporary data folder,
// it downloads a torrent given on its command line from a python3-libtorrent
// seed on loopback; a second launch hands a .torrent over and exits 0; an
// injected failure is logged and the app goes on; SIGTERM ends it with its
// state saved.
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FreePort.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string App = std::string(HALVORN_BINARY_DIR) + "/app/halvorn";

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename F> bool Eventually(F condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

} // namespace

TEST(AppIntegrationTest, DownloadsHandsOverSurvivesAFailureAndSavesOnSigterm) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    ASSERT_EQ(::access(App.c_str(), X_OK), 0) << App;
    TemporaryDirectory dir("halvorn-app");
    const fs::path data = dir / "data";
    const fs::path home = dir / "home";
    const fs::path run = dir / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path seedFolder = dir / "seed";
    fs::create_directories(seedFolder);
    const LtTorrent first = LtPeer::Make(seedFolder, "first.bin", 65536, {{"", 3 * 1024 * 1024}}, "one");
    const LtTorrent second = LtPeer::Make(seedFolder, "second.bin", 65536, {{"", 512 * 1024}}, "two");
    const int port = FreeTcpPort("127.0.0.81");
    ASSERT_NE(port, 0);

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("HALVORN_DATA_DIR", data.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("HALVORN_LISTEN_ADDRESS", "127.0.0.81", 1);
    ::setenv("HALVORN_OFFLINE", "1", 1);
    ::setenv("HALVORN_LISTEN_PORT", std::to_string(port).c_str(), 1);
    ::setenv("HALVORN_LOG_STDERR", "info", 1);
    ::setenv("HALVORN_INJECT_FAILURE", "1", 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const std::string log = (dir / "app.log").string();
    ChildProcess app({App, first.TorrentPath.string()}, log);
    ::unsetenv("HALVORN_INJECT_FAILURE");

    ASSERT_TRUE(Eventually([&] { return Accepts("127.0.0.81", port); }, 60s)) << Read(log);
    LtPeer::Options options;
    options.Torrent = first.TorrentPath;
    options.Data = seedFolder;
    options.ListenAddress = "127.0.0.82";
    options.Peer = "127.0.0.81:" + std::to_string(port);
    options.TimeLimitSeconds = 120;
    LtPeer seed(options, LtPeer::Clock::now() + 60s);

    // The download lands in the default folder with the seed's bytes.
    const fs::path downloaded = home / "Downloads" / "Halvorn" / "first.bin";
    const std::string expected = Read(first.DataRoot);
    ASSERT_TRUE(Eventually([&] { return fs::exists(downloaded) && Read(downloaded) == expected; }, 90s))
        << Read(log);

    // The injected failure was logged, and the app still runs.
    EXPECT_NE(Read(log).find("Injected failure"), std::string::npos) << Read(log);
    EXPECT_EQ(::kill(app.Pid(), 0), 0);

    // A second launch hands its .torrent over and exits 0.
    ChildProcess later({App, second.TorrentPath.string()}, (dir / "later.log").string());
    const auto code = later.WaitExit(ChildProcess::Clock::now() + 60s);
    ASSERT_TRUE(code.has_value()) << Read(dir / "later.log");
    EXPECT_EQ(*code, 0) << Read(dir / "later.log");
    EXPECT_TRUE(Eventually([&] { return fs::exists(data / "Torrents" / "second.bin.torrent"); }, 30s))
        << Read(log) << "\nlater: " << Read(dir / "later.log");

    // SIGTERM: everything saved, a clean exit.
    ASSERT_EQ(::kill(app.Pid(), SIGTERM), 0);
    const auto exit = app.WaitExit(ChildProcess::Clock::now() + 30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0) << Read(log);
    EXPECT_TRUE(fs::exists(data / "EngineSettings.config"));
    EXPECT_NE(Read(data / "EngineSettings.config").find("<ListenPort"), std::string::npos);
    EXPECT_TRUE(fs::exists(data / "Torrents" / "first.bin.torrent.settings"));
    EXPECT_TRUE(fs::exists(data / "Torrents" / "first.bin.torrent.fastresume"));
    EXPECT_TRUE(fs::exists(data / "Window.ini"));
}
