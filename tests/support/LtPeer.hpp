// The C++ side of tests/support/lt_peer.py: a python3-libtorrent peer (seed or
// leech) started as a child process, and its `make` mode, which generates a
// torrent's data and .torrent at run time. Debian's interpreter is used by
// path: python3-libtorrent is a module of /usr/bin/python3 only.
#pragma once

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifndef HALVORN_SOURCE_DIR
#error "HALVORN_SOURCE_DIR must name the source tree"
#endif

namespace Kelvane::Testing {

// One file of a generated torrent: a path relative to the torrent's folder
// (empty for a one-file torrent) and its length.
struct LtFile {
    std::string Path;
    std::int64_t Length = 0;
};

// What `make` produced.
struct LtTorrent {
    std::filesystem::path TorrentPath; // NAME.torrent
    std::filesystem::path DataRoot;    // the file, or the folder of a multi-file torrent
    std::string InfoHashHex;
    int PieceCount = 0;
};

class LtPeer {
public:
    using Clock = std::chrono::steady_clock;

    enum class Role { Seed, Leech };

    static constexpr const char* Python = "/usr/bin/python3";

    static std::string Script() { return std::string(HALVORN_SOURCE_DIR) + "/tests/support/lt_peer.py"; }

    // Debian's python3 with the libtorrent module is present (checked once).
    static bool Available() {
        static const bool available = [] {
            if (::access(Python, X_OK) != 0)
                return false;
            ChildProcess probe({Python, "-c", "import libtorrent"}, "/dev/null");
            const auto code = probe.WaitExit(Clock::now() + std::chrono::seconds(30));
            return code && *code == 0;
        }();
        return available;
    }

    // Generates deterministic data and a v1 .torrent under dir (name is the
    // file or folder name), announcing to the trackers given (one tier each).
    // Throws when the helper fails.
    static LtTorrent Make(const std::filesystem::path& dir, const std::string& name, int pieceSize,
                          const std::vector<LtFile>& files, const std::string& seed = "halvorn",
                          const std::vector<std::string>& trackers = {}) {
        std::vector<std::string> argv{Python,
                                      Script(),
                                      "make",
                                      "--dir",
                                      dir.string(),
                                      "--name",
                                      name,
                                      "--piece-size",
                                      std::to_string(pieceSize),
                                      "--seed",
                                      seed};
        for (const auto& tracker : trackers) {
            argv.push_back("--tracker");
            argv.push_back(tracker);
        }
        for (const auto& file : files) {
            argv.push_back("--file");
            argv.push_back(file.Path.empty() ? std::to_string(file.Length)
                                             : file.Path + "=" + std::to_string(file.Length));
        }
        // Inside dir, so a failed make leaves nothing outside the test's folder.
        std::filesystem::create_directories(dir);
        const auto log = (dir / ("." + name + ".make.log")).string();
        ChildProcess maker(argv, log);
        const auto deadline = Clock::now() + std::chrono::minutes(5);
        const auto words = maker.WaitForLine("made", deadline);
        const auto code = maker.WaitExit(deadline);
        if (!words || words->size() < 5 || !code || *code != 0)
            throw std::runtime_error("lt_peer.py make failed; see " + log);
        std::error_code ignored;
        std::filesystem::remove(log, ignored);
        return LtTorrent{(*words)[1], (*words)[2], (*words)[3], std::stoi((*words)[4])};
    }

    struct Options {
        Role Mode = Role::Seed;
        std::filesystem::path Torrent;
        std::optional<std::string> Magnet; // a leech from a magnet link instead of Torrent
        std::filesystem::path Data;        // save path: the torrent's name goes under it
        std::string ListenAddress;         // 127.0.0.x
        std::string Encryption = "plain";  // plain, rc4, header, enabled
        std::optional<std::string> Peer;   // host:port to dial
        int TimeLimitSeconds = 60;
        std::vector<std::string> Dht; // loopback host:port DHT nodes; none: no DHT
        int UploadLimit = 0;          // bytes per second the torrent sends, 0 for no limit
    };

    // Starts the peer and waits (until the deadline) for it to be ready.
    explicit LtPeer(const Options& options, Clock::time_point readyBy) {
        std::vector<std::string> argv{Python,
                                      Script(),
                                      options.Mode == Role::Seed ? "seed" : "leech",
                                      options.Magnet ? "--magnet" : "--torrent",
                                      options.Magnet ? *options.Magnet : options.Torrent.string(),
                                      "--data",
                                      options.Data.string(),
                                      "--listen",
                                      options.ListenAddress + ":0",
                                      "--encryption",
                                      options.Encryption,
                                      "--time-limit",
                                      std::to_string(options.TimeLimitSeconds)};
        if (options.Peer) {
            argv.push_back("--peer");
            argv.push_back(*options.Peer);
        }
        for (const auto& node : options.Dht) {
            argv.push_back("--dht");
            argv.push_back(node);
        }
        if (options.UploadLimit > 0) {
            argv.push_back("--upload-limit");
            argv.push_back(std::to_string(options.UploadLimit));
        }
        logPath_ = options.Data.string() + ".lt_peer.log";
        process_ = std::make_unique<ChildProcess>(argv, logPath_);
        const auto ready = process_->WaitForLine("ready", readyBy);
        if (!ready || ready->size() < 2)
            throw std::runtime_error("lt_peer.py did not get ready: " + Diagnostics());
        port_ = std::stoi((*ready)[1]);
    }

    int Port() const { return port_; }
    ChildProcess& Process() { return *process_; }

    // Seconds and bytes of the leech's "complete" line; none at the deadline.
    std::optional<std::pair<double, std::int64_t>> WaitComplete(Clock::time_point deadline) {
        const auto words = process_->WaitForLine("complete", deadline);
        if (!words || words->size() < 3)
            return std::nullopt;
        return std::make_pair(std::stod((*words)[1]), std::stoll((*words)[2]));
    }

    // Seconds of a magnet leech's "metadata" line; none at the deadline.
    std::optional<double> WaitMetadata(Clock::time_point deadline) {
        const auto words = process_->WaitForLine("metadata", deadline);
        if (!words || words->size() < 2)
            return std::nullopt;
        return std::stod((*words)[1]);
    }

    // Reads what the peer printed until the deadline (or its exit) and
    // returns the encryption kinds of its "peer" lines, in order.
    std::vector<std::string> PeerEncryptions(Clock::time_point until) {
        while (process_->ReadLine(until)) {
        }
        return PeerEncryptionsSoFar();
    }

    std::vector<std::string> PeerEncryptionsSoFar() const {
        std::vector<std::string> kinds;
        for (const auto& line : process_->Lines()) {
            const auto words = ChildProcess::Split(line);
            if (words.size() >= 3 && words[0] == "peer")
                kinds.push_back(words[2]);
        }
        return kinds;
    }

    // Its stdout so far and its stderr log, for a failure message.
    std::string Diagnostics() const {
        std::string text = "stdout:\n";
        for (const auto& line : process_->Lines())
            text += "  " + line + "\n";
        text += "stderr (" + logPath_ + "):\n";
        std::ifstream log(logPath_);
        std::string line;
        int count = 0;
        while (std::getline(log, line) && count++ < 60)
            text += "  " + line + "\n";
        return text;
    }

    void Kill() { process_->Kill(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string logPath_;
    int port_ = 0;
};

// A loopback mesh of python3-libtorrent DHT nodes in one child process, each
// on its own 127.0.0.x from First, bootstrapped from each other and from the
// Bootstrap nodes. With Lookup set, the first node looks that info hash up
// LookupAfterSeconds after its start and reports time, queries and peers.
class LtMesh {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string First = "127.0.0.100";
        int Count = 8;
        std::vector<std::string> Bootstrap;
        std::optional<std::string> Lookup; // 40 hex digits
        double LookupAfterSeconds = 5.0;
        int TimeLimitSeconds = 60;
        std::filesystem::path Log;
    };

    struct LookupResult {
        double Seconds = 0;
        int Queries = 0;
        int Peers = 0;
    };

    LtMesh(const Options& options, Clock::time_point readyBy) {
        std::vector<std::string> argv{LtPeer::Python,
                                      LtPeer::Script(),
                                      "mesh",
                                      "--first",
                                      options.First,
                                      "--count",
                                      std::to_string(options.Count),
                                      "--time-limit",
                                      std::to_string(options.TimeLimitSeconds)};
        for (const auto& node : options.Bootstrap) {
            argv.push_back("--bootstrap");
            argv.push_back(node);
        }
        if (options.Lookup) {
            argv.push_back("--lookup");
            argv.push_back(*options.Lookup);
            argv.push_back("--lookup-after");
            argv.push_back(std::to_string(options.LookupAfterSeconds));
        }
        process_ = std::make_unique<ChildProcess>(argv, options.Log.string());
        if (!process_->WaitForLine("ready", readyBy))
            throw std::runtime_error("lt_peer.py mesh did not get ready");
        for (const auto& line : process_->Lines()) {
            const auto words = ChildProcess::Split(line);
            if (words.size() >= 2 && words[0] == "node")
                nodes_.push_back(words[1]);
        }
    }

    // host:port of each node, in order.
    const std::vector<std::string>& Nodes() const { return nodes_; }

    std::optional<LookupResult> WaitLookup(Clock::time_point deadline) {
        const auto words = process_->WaitForLine("lookup", deadline);
        if (!words || words->size() < 4)
            return std::nullopt;
        return LookupResult{std::stod((*words)[1]), std::stoi((*words)[2]), std::stoi((*words)[3])};
    }

    void Kill() { process_->Kill(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> nodes_;
};

} // namespace Kelvane::Testing
