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
    // file or folder name). Throws when the helper fails.
    static LtTorrent Make(const std::filesystem::path& dir, const std::string& name, int pieceSize,
                          const std::vector<LtFile>& files, const std::string& seed = "halvorn") {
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
        for (const auto& file : files) {
            argv.push_back("--file");
            argv.push_back(file.Path.empty() ? std::to_string(file.Length)
                                             : file.Path + "=" + std::to_string(file.Length));
        }
        const auto log = dir.string() + "." + name + ".make.log";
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
        std::filesystem::path Data;       // save path: the torrent's name goes under it
        std::string ListenAddress;        // 127.0.0.x
        std::string Encryption = "plain"; // plain, rc4, header, enabled
        std::optional<std::string> Peer;  // host:port to dial
        int TimeLimitSeconds = 60;
    };

    // Starts the peer and waits (until the deadline) for it to be ready.
    explicit LtPeer(const Options& options, Clock::time_point readyBy) {
        std::vector<std::string> argv{Python,
                                      Script(),
                                      options.Mode == Role::Seed ? "seed" : "leech",
                                      "--torrent",
                                      options.Torrent.string(),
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

} // namespace Kelvane::Testing
