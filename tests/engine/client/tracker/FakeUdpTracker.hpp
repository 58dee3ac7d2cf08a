// A UDP tracker for the tests: a datagram socket on a loopback address whose
// answers a test scripts. Every datagram received is kept; the script returns
// the datagrams to send back (from this socket, or from a second one on
// another address to play a stranger). Runs its own thread; stops in the
// destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Kelvane::Testing {

// A worker thread waits on the main socket, stores each datagram with its sender, then runs the
// current script on it and sends every reply back to that sender. The test thread and the worker
// share the script and the list of received datagrams, both guarded by one mutex. The script runs
// on the worker with that mutex released, so it may call back into this object, but whatever it
// captures is used from that thread. The static helpers read fields of a request and build the
// answers a script returns.
class FakeUdpTracker {
public:
    struct Reply {
        std::vector<std::uint8_t> Bytes;
        bool FromStranger = false; // sent from the second socket's address
    };
    struct Received {
        std::vector<std::uint8_t> Bytes;
        sockaddr_in From{};
    };
    using Script = std::function<std::vector<Reply>(const std::vector<std::uint8_t>& datagram)>;

    explicit FakeUdpTracker(const std::string& address = "127.0.0.1",
                            const std::string& stranger = "127.0.0.3")
        : socket_(Open(address)), stranger_(Open(stranger)) {
        // Started in the body, when both sockets are bound and every member the loop uses is
        // initialised.
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeUdpTracker() {
        stop_.store(true);
        // Joined before the sockets close, so the loop can't use a closed descriptor. An idle loop
        // sees the flag within about 20 ms; a running script is finished first.
        thread_.join();
        ::close(socket_);
        ::close(stranger_);
    }
    FakeUdpTracker(const FakeUdpTracker&) = delete;
    FakeUdpTracker& operator=(const FakeUdpTracker&) = delete;

    int Port() const { return PortOf(socket_); }
    std::string Url(const std::string& host = "127.0.0.1") const {
        return "udp://" + host + ":" + std::to_string(Port()) + "/announce";
    }

    // A datagram already being answered keeps the script it started with. With an empty script,
    // datagrams are recorded but get no answer.
    void SetScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<Received> Datagrams() const {
        // Returns a copy, since the worker may append while the test reads.
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Big-endian helpers for scripts.
    static std::int32_t Int32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
        // Needs four bytes from at on; at() throws std::out_of_range otherwise.
        return static_cast<std::int32_t>(
            std::uint32_t(bytes.at(at)) << 24 | std::uint32_t(bytes.at(at + 1)) << 16 |
            std::uint32_t(bytes.at(at + 2)) << 8 | std::uint32_t(bytes.at(at + 3)));
    }
    static std::int64_t Int64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
        // Both halves pass through uint32 so that a low half with its top bit set isn't
        // sign-extended over the high one.
        return static_cast<std::int64_t>(std::uint64_t(std::uint32_t(Int32(bytes, at))) << 32 |
                                         std::uint32_t(Int32(bytes, at + 4)));
    }
    static void Put32(std::vector<std::uint8_t>& out, std::int32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
    }
    static void Put64(std::vector<std::uint8_t>& out, std::int64_t value) {
        Put32(out, static_cast<std::int32_t>(static_cast<std::uint64_t>(value) >> 32));
        Put32(out, static_cast<std::int32_t>(value));
    }
    // A connect answer for a connect request.
    static std::vector<std::uint8_t> ConnectAnswer(const std::vector<std::uint8_t>& request,
                                                   std::int64_t id) {
        std::vector<std::uint8_t> out;
        Put32(out, 0);
        // The transaction id follows the 8-byte connection id and 4-byte action of a request;
        // echoing it lets the client match the answer.
        Put32(out, Int32(request, 12));
        Put64(out, id);
        return out;
    }
    // An announce answer with the given compact peers (address, port).
    static std::vector<std::uint8_t>
    AnnounceAnswer(const std::vector<std::uint8_t>& request, std::int32_t interval,
                   const std::vector<std::pair<std::uint32_t, std::uint16_t>>& peers,
                   std::int32_t leechers = 3, std::int32_t seeders = 4) {
        std::vector<std::uint8_t> out;
        Put32(out, 1);
        Put32(out, Int32(request, 12));
        Put32(out, interval);
        Put32(out, leechers);
        Put32(out, seeders);
        for (const auto& [address, port] : peers) {
            Put32(out, static_cast<std::int32_t>(address));
            out.push_back(static_cast<std::uint8_t>(port >> 8));
            out.push_back(static_cast<std::uint8_t>(port));
        }
        return out;
    }
    static std::vector<std::uint8_t> ErrorAnswer(const std::vector<std::uint8_t>& request,
                                                 const std::string& text) {
        std::vector<std::uint8_t> out;
        Put32(out, 3);
        Put32(out, Int32(request, 12));
        out.insert(out.end(), text.begin(), text.end());
        return out;
    }

private:
    static int Open(const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        // The port stays zero, so the system picks a free one, which PortOf reads back.
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("FakeUdpTracker: cannot bind " + address);
        return fd;
    }
    static int PortOf(int fd) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

    void Run() {
        // Larger than any UDP payload, so no datagram is cut.
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_.load()) {
            pollfd watch{socket_, POLLIN, 0};
            if (::poll(&watch, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const auto count = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &size);
            if (count < 0)
                continue;
            std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + count);
            Script script;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the script runs, so a test that has seen an answer also finds
                // its request here.
                received_.push_back(Received{datagram, from});
                script = script_;
            }
            if (!script)
                continue;
            for (const auto& reply : script(datagram))
                ::sendto(reply.FromStranger ? stranger_ : socket_, reply.Bytes.data(), reply.Bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    int socket_;
    int stranger_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Script script_;
    std::vector<Received> received_;
    std::thread thread_;
};

} // namespace Kelvane::Testing
