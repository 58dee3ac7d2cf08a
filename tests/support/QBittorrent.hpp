// qbittorrent-nox from Debian as a peer of a test: started with a profile
// folder of its own (--profile) whose configuration the fixture writes, on
// its own 127.0.0.x for both its BitTorrent port and its Web UI, with DHT,
// local discovery, peer exchange, UPnP and uTP off, so it talks only to the
// peers the test gives it. The test drives it through the Web API (localhost
// needs no login) with Debian's curl, and it is stopped by its pid.
#pragma once

#include "tests/support/ChildProcess.hpp"
#include "tests/support/FreePort.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kelvane::Testing {

class QBittorrent {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* Program = "/usr/bin/qbittorrent-nox";
    static constexpr const char* Curl = "/usr/bin/curl";

    enum class Encryption {
        Prefer = 0,   // plain and encrypted peers
        Require = 1,  // encrypted peers only
        Disabled = 2, // plain peers only
    };

    struct Options {
        std::string Address; // 127.0.0.x, its own
        std::filesystem::path Profile;
        Encryption PeerEncryption = Encryption::Require;
    };

    // Both programs are installed.
    static bool Installed() { return ::access(Program, X_OK) == 0 && ::access(Curl, X_OK) == 0; }

    // Writes the profile and picks the ports; nothing runs until Start, so a
    // test can give the address to a peer before qBittorrent is up.
    explicit QBittorrent(const Options& options) : options_(options) {
        port_ = FreeTcpPort(options.Address);
        do
            webPort_ = FreeTcpPort(options.Address);
        while (webPort_ != 0 && webPort_ == port_);
        const auto config = options.Profile / "qBittorrent" / "config";
        std::filesystem::create_directories(config);
        std::ofstream file(config / "qBittorrent.conf");
        file << "[LegalNotice]\nAccepted=true\n\n"
             << "[BitTorrent]\n"
             << "Session\\Port=" << port_ << "\n"
             << "Session\\InterfaceAddress=" << options.Address << "\n"
             << "Session\\BTProtocol=TCP\n"
             << "Session\\DHTEnabled=false\n"
             << "Session\\LSDEnabled=false\n"
             << "Session\\PeXEnabled=false\n"
             << "Session\\Encryption=" << static_cast<int>(options.PeerEncryption) << "\n"
             << "Session\\QueueingSystemEnabled=false\n"
             << "Session\\AddTrackersEnabled=false\n"
             << "Session\\DefaultSavePath=" << (options.Profile / "downloads").string() << "\n\n"
             << "[Network]\nPortForwardingEnabled=false\n\n"
             << "[Preferences]\n"
             << "WebUI\\Address=" << options.Address << "\n"
             << "WebUI\\Port=" << webPort_ << "\n"
             << "WebUI\\LocalHostAuth=false\n"
             << "WebUI\\CSRFProtection=false\n"
             << "WebUI\\HostHeaderValidation=false\n"
             << "WebUI\\UseUPnP=false\n"
             << "General\\StatusbarExternalIPDisplayed=false\n";
    }

    QBittorrent(const QBittorrent&) = delete;
    QBittorrent& operator=(const QBittorrent&) = delete;

    // Starts it and waits until its Web API answers; false (with the reason
    // in Diagnostics) when it does not by the deadline.
    bool Start(Clock::time_point readyBy) {
        if (port_ == 0 || webPort_ == 0) {
            failure_ = "no free port on " + options_.Address;
            return false;
        }
        logPath_ = (options_.Profile / "stdout.log").string();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{Program, "--profile=" + options_.Profile.string()}, logPath_);
        while (Clock::now() < readyBy) {
            if (process_->WaitExit(Clock::now()).has_value()) {
                failure_ = "qbittorrent-nox ended at start";
                return false;
            }
            if (auto version = Get("/api/v2/app/version"); version && !version->empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        failure_ = "the Web API did not answer";
        return false;
    }

    int Port() const { return port_; }
    std::string HostPort() const { return options_.Address + ":" + std::to_string(port_); }

    // Adds a .torrent, its data (to be) under savePath, started.
    bool AddTorrent(const std::filesystem::path& torrent, const std::filesystem::path& savePath) {
        return Post("/api/v2/torrents/add", {"-F", "torrents=@" + torrent.string(), "-F",
                                             "savepath=" + savePath.string(), "-F", "paused=false"})
            .has_value();
    }

    // Tells it to connect to a peer (host:port) for the torrent.
    bool AddPeer(const std::string& infoHashHex, const std::string& hostPort) {
        return Post("/api/v2/torrents/addPeers",
                    {"--data-urlencode", "hashes=" + infoHashHex, "--data-urlencode", "peers=" + hostPort})
            .has_value();
    }

    struct TorrentInfo {
        double Progress = 0; // 0 to 1
        std::string State;   // "checkingUP", "stalledUP", "uploading", "downloading", ...
    };

    std::optional<TorrentInfo> Info(const std::string& infoHashHex) {
        const auto body = Get("/api/v2/torrents/info?hashes=" + infoHashHex);
        if (!body)
            return std::nullopt;
        const auto progress = Field(*body, "progress");
        const auto state = Field(*body, "state");
        if (!progress || !state)
            return std::nullopt;
        TorrentInfo info;
        info.Progress = std::strtod(progress->c_str(), nullptr);
        info.State = *state;
        return info;
    }

    // Until the torrent is whole and checked (its state ends in "UP" with
    // progress 1): a seed that has checked its data, or a leech that is done.
    bool WaitComplete(const std::string& infoHashHex, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            const auto info = Info(infoHashHex);
            if (info && info->Progress >= 1.0 && info->State.size() > 2 &&
                info->State.compare(info->State.size() - 2, 2, "UP") == 0 &&
                info->State.rfind("checking", 0) != 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // The reason it did not start, its output and the end of its own log.
    std::string Diagnostics() const {
        std::string text = failure_.empty() ? "" : failure_ + "\n";
        for (const auto& path : {std::filesystem::path(logPath_),
                                 options_.Profile / "qBittorrent" / "data" / "logs" / "qbittorrent.log"}) {
            std::ifstream log(path);
            if (!log)
                continue;
            std::vector<std::string> lines;
            for (std::string line; std::getline(log, line);)
                lines.push_back(line);
            text += path.string() + ":\n";
            const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
            for (std::size_t i = from; i < lines.size(); ++i)
                text += "  " + lines[i] + "\n";
        }
        return text;
    }

    void Kill() {
        if (process_)
            process_->Kill();
    }

private:
    std::string WebUrl(const std::string& path) const {
        return "http://" + options_.Address + ":" + std::to_string(webPort_) + path;
    }

    // The body of a request that came back 2xx; none otherwise.
    std::optional<std::string> Request(const std::string& path, const std::vector<std::string>& extra) {
        // The newline after the body lets the last line be read.
        std::vector<std::string> argv{Curl, "-s", "-f", "-m", "10", "--noproxy", "*", "-w", "\n"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(WebUrl(path));
        ChildProcess curl(argv, "/dev/null");
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        std::string body;
        while (auto line = curl.ReadLine(deadline))
            body += *line + "\n";
        const auto code = curl.WaitExit(deadline);
        if (!code || *code != 0)
            return std::nullopt;
        return body;
    }
    std::optional<std::string> Get(const std::string& path) { return Request(path, {}); }
    std::optional<std::string> Post(const std::string& path, const std::vector<std::string>& form) {
        return Request(path, form);
    }

    // The value of "key": in a flat JSON object, as text (quotes removed).
    static std::optional<std::string> Field(const std::string& json, const std::string& key) {
        const auto at = json.find("\"" + key + "\":");
        if (at == std::string::npos)
            return std::nullopt;
        auto begin = at + key.size() + 3;
        if (begin < json.size() && json[begin] == '"') {
            const auto end = json.find('"', begin + 1);
            if (end == std::string::npos)
                return std::nullopt;
            return json.substr(begin + 1, end - begin - 1);
        }
        const auto end = json.find_first_of(",}", begin);
        return json.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }

    Options options_;
    int port_ = 0;
    int webPort_ = 0;
    std::string logPath_;
    std::string failure_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace Kelvane::Testing
