// Debian's opentracker as a test's tracker: HTTP and UDP on one free port of
// 127.0.0.1, serving only the info hashes it is given (its build is a
// whitelist tracker), chrooted into a folder of its own. Stopped by its
// process id with the object.
#pragma once

#include "tests/support/ChildProcess.hpp"
#include "tests/support/FreePort.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Kelvane::Testing {

class OpenTracker {
public:
    static constexpr const char* Program = "/usr/bin/opentracker";

    static bool Available() { return ::access(Program, X_OK) == 0; }

    // A port free for TCP and UDP on the address (nothing holds it afterwards).
    static int FreePort(const std::string& address = "127.0.0.1") {
        if (const int port = FreeTcpAndUdpPort(address))
            return port;
        throw std::runtime_error("no free port");
    }

    // infoHashesHex: the torrents it serves. prefix: a command to run it
    // under (e.g. {"/usr/sbin/ip", "netns", "exec", NAME}).
    // port 0: a free one.
    explicit OpenTracker(const std::vector<std::string>& infoHashesHex, int port = 0,
                         const std::string& address = "127.0.0.1", std::vector<std::string> prefix = {})
        : address_(address), port_(port != 0 ? port : FreePort()) {
        std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
        {
            std::ofstream whitelist(root_ / "whitelist");
            for (const auto& hash : infoHashesHex) {
                std::string lower = hash;
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                whitelist << lower << "\n";
            }
        }
        auto argv = std::move(prefix);
        const std::string portText = std::to_string(port_);
        for (const std::string& arg :
             {std::string(Program), std::string("-i"), address_, std::string("-p"), portText,
              std::string("-P"), portText, std::string("-w"), std::string("whitelist"), std::string("-d"),
              root_.Path().string(), std::string("-A"), address_})
            argv.push_back(arg);
        process_ = std::make_unique<ChildProcess>(argv, (root_ / "opentracker.log").string());
        WaitReady();
    }

    int Port() const { return port_; }
    static std::string HttpUrl(const std::string& address, int port) {
        return "http://" + address + ":" + std::to_string(port) + "/announce";
    }
    static std::string UdpUrl(const std::string& address, int port) {
        return "udp://" + address + ":" + std::to_string(port) + "/announce";
    }
    std::string HttpUrl() const { return HttpUrl(address_, port_); }
    std::string UdpUrl() const { return UdpUrl(address_, port_); }
    std::string StatsUrl() const {
        return "http://" + address_ + ":" + std::to_string(port_) + "/stats?mode=everything";
    }
    std::string Log() const {
        std::ifstream log(root_ / "opentracker.log");
        return std::string(std::istreambuf_iterator<char>(log), {});
    }

private:
    void WaitReady() {
        if (address_ != "127.0.0.1") {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(500)); // in another namespace: no probe from here
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::inet_pton(AF_INET, address_.c_str(), &remote.sin_addr);
            const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
            ::close(probe);
            if (up)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("opentracker did not start: " + Log());
    }

    TemporaryDirectory root_{"halvorn-opentracker"};
    std::string address_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace Kelvane::Testing
