// Web seeds against lighttpd from Debian, started by the test on 127.0.0.1 on
// a free port with a configuration it writes, serving torrents made with
// `mktorrent -w`: one-file and multi-file, URLs with and without a trailing
// "/", names with spaces and "#", 4 MiB pieces. Each downloads completely
// from the web seed alone, and once from a web seed and a libtorrent peer at
// once. Small servers of the test misbehave beside lighttpd: one ignores
// Range (200 with the whole file), one answers 404, one closes in the middle
// of the body; the torrent still completes from its other source with no
// piece failing its hash. A ".url" file, renamed on disk, is still asked for
// under its own name. The fetch driver downloads a torrent with a url-list
// and no peers from its web seed.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FreePort.hpp"
#include "tests/support/HttpFixtureServer.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef HALVORN_BINARY_DIR
#error "HALVORN_BINARY_DIR must name the build tree"
#endif

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kelvane::Common::TorrentState;
namespace fs = std::filesystem;

constexpr const char* Lighttpd = "/usr/sbin/lighttpd";
constexpr const char* Mktorrent = "/usr/bin/mktorrent";

// lighttpd serving root on 127.0.0.1, stopped (by its pid) with the object.
class LighttpdServer {
public:
    LighttpdServer(const fs::path& root, const fs::path& scratch) {
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = FreeTcpPort("127.0.0.1");
            const auto config = scratch / ("lighttpd-" + std::to_string(port_) + ".conf");
            std::ofstream out(config);
            out << "server.document-root = \"" << root.string() << "\"\n"
                << "server.bind = \"127.0.0.1\"\n"
                << "server.port = " << port_ << "\n"
                << "server.errorlog = \"" << (scratch / "lighttpd-error.log").string() << "\"\n"
                << "server.max-keep-alive-requests = 1000\n"
                << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
            out.close();
            auto process = std::make_unique<ChildProcess>(
                std::vector<std::string>{Lighttpd, "-D", "-f", config.string()},
                (scratch / "lighttpd.log").string());
            const auto deadline = Clock::now() + 10s;
            while (Clock::now() < deadline && !Accepts("127.0.0.1", port_))
                std::this_thread::sleep_for(50ms);
            if (Accepts("127.0.0.1", port_))
                process_ = std::move(process);
        }
        if (!process_)
            throw std::runtime_error("lighttpd did not start");
    }
    ~LighttpdServer() {
        if (process_)
            process_->Kill();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

void WriteRandom(const fs::path& path, std::int64_t length, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> chunk(8192);
    for (std::int64_t left = length; left > 0;) {
        for (auto& word : chunk)
            word = random();
        const auto take = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size() * 8));
        out.write(reinterpret_cast<const char*>(chunk.data()), take);
        left -= take;
    }
}

// mktorrent over path (a file or a folder) with these web seeds.
fs::path MakeTorrent(const fs::path& path, int pieceExponent, const std::vector<std::string>& seeds,
                     const fs::path& output) {
    std::vector<std::string> argv{Mktorrent, "-d",           "-l", std::to_string(pieceExponent),
                                  "-o",      output.string()};
    for (const auto& seed : seeds) {
        argv.push_back("-w");
        argv.push_back(seed);
    }
    argv.push_back(path.string());
    ChildProcess maker(argv, output.string() + ".log");
    const auto code = maker.WaitExit(Clock::now() + 60s);
    if (!code || *code != 0)
        throw std::runtime_error("mktorrent failed");
    return output;
}

struct FileSpec {
    std::string Path; // relative to the torrent's folder; empty: a one-file torrent
    std::int64_t Length;
};

struct WebSeedCase {
    const char* Name;
    const char* TorrentName;
    std::vector<FileSpec> Files;
    int PieceExponent;
    // The seed URL relative to the server: "{}" stands for the server's base.
    const char* SeedUrl;
};

const WebSeedCase Cases[] = {
    // The file's own URL.
    {"OneFileOwnUrl", "plain.bin", {{"", 5 * 1048576 + 4321}}, 18, "{}/one/plain.bin"},
    // A folder URL: the name (with a space and a "#") is added, encoded.
    {"OneFileFolderUrl", "with space #1.bin", {{"", 2 * 1048576 + 17}}, 16, "{}/one/"},
    // Multi-file, the parent folder with "/": the torrent's name is added.
    {"MultiFileParentUrl",
     "multi #dir",
     {{"a file.bin", 1048576 + 3}, {"sub dir/b#c.bin", 700000}, {"empty.bin", 0}, {"sub dir/d.txt", 5}},
     15,
     "{}/many/"},
    // Multi-file, the torrent's own folder without "/": taken as that folder.
    {"MultiFileOwnFolderUrl", "folder", {{"x.bin", 300000}, {"y/z.bin", 1048576 + 99}}, 16, "{}/many/folder"},
    {"FourMiBPieces", "big.bin", {{"", 13 * 1048576 + 5}}, 22, "{}/one/big.bin"},
    // Saved as "Home page.url.txt"; the server has it as "Home page.url".
    {"RenamedUrlFile", "links", {{"Home page.url", 70000}, {"data.bin", 200000}}, 15, "{}/many/"},
};

class HttpConnectionInteropTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (::access(Lighttpd, X_OK) != 0 || ::access(Mktorrent, X_OK) != 0)
            GTEST_SKIP() << "lighttpd or mktorrent is not installed";
    }
};

// Lays the case's files out under root/<folder>/<name>, returns the data path.
fs::path LayOut(const WebSeedCase& c, const fs::path& root) {
    const bool multi = c.Files.size() > 1 || !c.Files[0].Path.empty();
    const fs::path folder = root / (multi ? "many" : "one");
    const fs::path data = folder / c.TorrentName;
    unsigned seed = 1;
    if (!multi) {
        WriteRandom(data, c.Files[0].Length, seed);
        return data;
    }
    for (const auto& file : c.Files)
        WriteRandom(data / file.Path, file.Length, ++seed);
    return data;
}

std::string Substitute(std::string text, const std::string& base) {
    const auto at = text.find("{}");
    if (at != std::string::npos)
        text.replace(at, 2, base);
    return text;
}

TEST_P(HttpConnectionInteropTest, DownloadsFromTheWebSeedAlone) {
    const WebSeedCase& c = Cases[GetParam()];
    Watchdog watchdog(180s, std::string("HttpConnectionInteropTest.") + c.Name);
    TemporaryDirectory scratch("halvorn-webseed");
    const auto www = scratch / "www";
    const auto data = LayOut(c, www);
    LighttpdServer server(www, scratch.Path());
    // lighttpd takes a space and a "#" only encoded; the engine encodes what it adds.
    std::string seed = Substitute(c.SeedUrl, server.Url());
    const auto torrentPath = MakeTorrent(data, c.PieceExponent, {seed}, scratch / "t.torrent");

    const auto target = scratch / "target";
    EngineHarness engine({"127.0.83.1"}, torrentPath, target);
    engine.Start();
    ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + 120s))
        << "state " << static_cast<int>(engine.Manager->State());
    EXPECT_EQ(engine.Manager->HashFails(), 0);
    engine.Shutdown();
    EXPECT_EQ(engine.ShutdownFailure(), "");
    for (const auto& file : c.Files) {
        if (!file.Path.ends_with(".url"))
            continue;
        const auto saved = target / c.TorrentName / (file.Path + ".txt");
        ASSERT_TRUE(fs::exists(saved)) << saved;
        fs::rename(saved, target / c.TorrentName / file.Path);
    }
    EXPECT_EQ(CompareTrees(data, target / c.TorrentName), "");
}

INSTANTIATE_TEST_SUITE_P(Lighttpd, HttpConnectionInteropTest,
                         ::testing::Range<std::size_t>(0, std::size(Cases)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return Cases[info.param].Name;
                         });

class WebSeedBesideOthersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(Lighttpd, X_OK) != 0 || ::access(Mktorrent, X_OK) != 0)
            GTEST_SKIP() << "lighttpd or mktorrent is not installed";
    }
};

// A misbehaving seed listed first, lighttpd second: the download completes
// from lighttpd and nothing wrong is ever written.
TEST_F(WebSeedBesideOthersTest, MisbehavingSeedsLeaveTheOthersDownloading) {
    struct Misbehaviour {
        const char* Name;
        std::function<HttpFixtureServer::Reply(const HttpFixtureServer::Request&, const std::string& whole)>
            Answer;
    };
    const Misbehaviour cases[] = {
        {"ignores Range",
         [](const HttpFixtureServer::Request&, const std::string& whole) {
             HttpFixtureServer::Reply reply;
             reply.Body = whole; // the whole file, 200, whatever was asked
             return reply;
         }},
        {"404",
         [](const HttpFixtureServer::Request&, const std::string&) {
             HttpFixtureServer::Reply reply;
             reply.Status = 404;
             reply.Reason = "Not Found";
             reply.Body = "no such file";
             return reply;
         }},
        {"closes mid-body",
         [](const HttpFixtureServer::Request& request, const std::string& whole) {
             HttpFixtureServer::Reply reply;
             reply.Status = 206;
             reply.Reason = "Partial Content";
             // Claims the range asked for, sends a little of it, closes.
             const std::string range = request.Header("Range");
             const auto dash = range.find('-');
             const auto first = std::stoull(range.substr(6, dash - 6));
             const auto last = std::stoull(range.substr(dash + 1));
             reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                             std::to_string(last) + "/" +
                                                             std::to_string(whole.size()));
             reply.Body = whole.substr(first, 1000);
             reply.MissingBytes = last - first + 1 - reply.Body.size();
             return reply;
         }},
    };
    int address = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Watchdog watchdog(120s, std::string("WebSeedBesideOthersTest ") + c.Name);
        TemporaryDirectory scratch("halvorn-webseed-bad");
        const auto www = scratch / "www";
        const auto data = www / "one" / "file.bin";
        WriteRandom(data, 3 * 1048576 + 11, 7);
        std::string whole;
        {
            std::ifstream in(data, std::ios::binary);
            whole.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::atomic<int> answered{0};
        HttpFixtureServer bad(
            [&](const HttpFixtureServer::Request& request) {
                ++answered;
                return c.Answer(request, whole);
            },
            "127.0.0.1");
        LighttpdServer server(www, scratch.Path());
        const auto torrentPath =
            MakeTorrent(data, 16, {bad.BaseUrl() + "/one/file.bin", server.Url() + "/one/file.bin"},
                        scratch / "t.torrent");
        const auto target = scratch / "target";
        EngineHarness engine({"127.0.83." + std::to_string(address++)}, torrentPath, target);
        engine.Start();
        ASSERT_TRUE(engine.WaitForState(TorrentState::Seeding, Clock::now() + 90s))
            << "state " << static_cast<int>(engine.Manager->State());
        EXPECT_GT(answered.load(), 0) << "the misbehaving seed was never asked";
        EXPECT_EQ(engine.Manager->HashFails(), 0);
        engine.Shutdown();
        EXPECT_EQ(CompareTrees(data, target / "file.bin"), "");
    }
}

// A web seed and a libtorrent peer serve one download together.
TEST_F(WebSeedBesideOthersTest, WebSeedAndPeerAtOnce) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "/usr/bin/python3 with python3-libtorrent is not installed";
    Watchdog watchdog(180s, "WebSeedBesideOthersTest.WebSeedAndPeerAtOnce");
    TemporaryDirectory scratch("halvorn-webseed-lt");
    const auto www = scratch / "www";
    const auto data = www / "one" / "shared.bin";
    WriteRandom(data, 24 * 1048576 + 5, 9);
    LighttpdServer server(www, scratch.Path());
    const auto torrentPath = MakeTorrent(data, 16, {server.Url() + "/one/shared.bin"}, scratch / "t.torrent");

    LtPeer::Options ltOptions;
    ltOptions.Mode = LtPeer::Role::Seed;
    ltOptions.Torrent = torrentPath;
    ltOptions.Data = www / "one";
    ltOptions.ListenAddress = "127.0.83.101";
    ltOptions.TimeLimitSeconds = 150;
    LtPeer seed(ltOptions, Clock::now() + 60s);

    const auto target = scratch / "target";
    EngineHarness engine({"127.0.83.100"}, torrentPath, target);
    // Limited, so neither source alone finishes before the other has joined.
    engine.Manager->Settings()->MaxDownloadSpeed.store(8 * 1048576);
    engine.Start();
    // With no peer known the web seed joins at once; then the peer.
    engine.AddPeer("127.0.83.101:" + std::to_string(seed.Port()));
    std::atomic<std::int64_t> fromWeb{0};
    std::atomic<std::int64_t> fromPeer{0};
    const auto deadline = Clock::now() + 120s;
    while (engine.Manager->State() != TorrentState::Seeding) {
        ASSERT_LT(Clock::now(), deadline) << "state " << static_cast<int>(engine.Manager->State());
        Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([&] {
            for (const auto& id : engine.Manager->Peers().ConnectedPeers) {
                const auto bytes = id->Monitor->DataBytesDownloaded();
                if (id->Uri().Scheme() == "http")
                    fromWeb = std::max<std::int64_t>(fromWeb, bytes);
                else
                    fromPeer = std::max<std::int64_t>(fromPeer, bytes);
            }
        });
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(fromWeb.load(), 0) << "nothing came from the web seed";
    EXPECT_GT(fromPeer.load(), 0) << "nothing came from the libtorrent peer";
    EXPECT_EQ(engine.Manager->HashFails(), 0);
    engine.Shutdown();
    EXPECT_EQ(CompareTrees(data, target / "shared.bin"), "");
}

// The fetch driver's web seed form: a .torrent with a url-list, no peers.
TEST_F(WebSeedBesideOthersTest, FetchDriverDownloadsFromTheWebSeedAlone) {
    Watchdog watchdog(150s, "WebSeedBesideOthersTest.FetchDriverDownloadsFromTheWebSeedAlone");
    TemporaryDirectory scratch("halvorn-webseed-fetch");
    const auto www = scratch / "www";
    const auto data = www / "one" / "driven.bin";
    WriteRandom(data, 6 * 1048576 + 123, 11);
    LighttpdServer server(www, scratch.Path());
    const auto torrentPath = MakeTorrent(data, 17, {server.Url() + "/one/driven.bin"}, scratch / "t.torrent");
    const auto target = scratch / "target";
    ChildProcess fetch({HALVORN_BINARY_DIR "/bench/fetch", "--listen", "127.0.83.120:0", "--time-limit",
                        "100", torrentPath.string(), target.string()},
                       (scratch / "fetch.log").string());
    const auto complete = fetch.WaitForLine("complete", Clock::now() + 110s);
    EXPECT_EQ(fetch.WaitExit(Clock::now() + 20s), 0);
    ASSERT_TRUE(complete && complete->size() == 3) << "no \"complete SECONDS BYTES\" line";
    EXPECT_EQ((*complete)[2], std::to_string(6 * 1048576 + 123));
    EXPECT_EQ(CompareTrees(data, target / "driven.bin"), "");
}

} // namespace
