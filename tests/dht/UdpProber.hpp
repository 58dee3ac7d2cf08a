// A raw UDP socket on its own 127.0.0.x for the hostile-datagram tests: it
// sends whatever bytes a test makes and reads what comes back, with a time
// limit on every read.
#pragma once

#include "platform/IPEndPoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kelvane::Testing {

// Owns one descriptor from construction to destruction. Copying is deleted because two copies
// would close the same descriptor, perhaps after its number had been reused.
class UdpProber {
public:
    explicit UdpProber(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        // Asks for 4 MiB so that a burst of replies can queue while the test is still sending; the
        // system may grant less.
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // The zeroed port lets the system choose a free one, so tests do not collide on a fixed
        // number.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            throw std::runtime_error("bind failed");
        // Reads back the port chosen by bind, which EndPoint() then reports in host byte order.
        socklen_t length = sizeof(local);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        endpoint_ = Platform::IPEndPoint(Platform::IPAddress::Parse(address), ntohs(local.sin_port));
    }
    ~UdpProber() { ::close(fd_); }
    UdpProber(const UdpProber&) = delete;
    UdpProber& operator=(const UdpProber&) = delete;

    const Platform::IPEndPoint& EndPoint() const { return endpoint_; }

    void SendTo(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& to) {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(to.Port));
        ::inet_pton(AF_INET, to.Address.ToString().c_str(), &remote.sin_addr);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                 sizeof(remote));
    }

    // The next datagram, or none within the limit.
    std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds limit) {
        // Waiting in poll first bounds the blocking recv below. The limit must not be negative, as
        // poll would then wait without end.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        // Larger than the biggest UDP payload, so no datagram is cut short.
        std::vector<std::uint8_t> buffer(65536);
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0)
            return std::nullopt;
        // An empty datagram comes back as an empty vector, which is distinct from the nullopt of a
        // timeout.
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

    // Discards what is already queued and stops at the first poll that finds nothing. Replies
    // still on their way can arrive after it returns.
    void Drain() {
        while (Receive(std::chrono::milliseconds(0))) {
        }
    }

private:
    int fd_ = -1;
    Platform::IPEndPoint endpoint_;
};

} // namespace Kelvane::Testing
