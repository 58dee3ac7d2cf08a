// Ports of a loopback address that nothing holds at the moment, for a peer
// or server whose address a test must give out before it listens there, and
// whether a server a test started accepts connections yet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace Kelvane::Testing {

namespace Detail {

// A port the kernel picks for a socket of the type bound on the address; 0
// when none could be had. With alsoUdp, the port is also free for UDP (a
// tracker listens on both), else another is tried.
inline int FreePort(const std::string& address, int type, bool alsoUdp) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        socklen_t length = sizeof local;
        int port = 0;
        if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            port = ntohs(local.sin_port);
        bool free = port != 0;
        if (free && alsoUdp) {
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            free = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
            if (udp >= 0)
                ::close(udp);
        }
        ::close(fd);
        if (free || port == 0)
            return free ? port : 0;
    }
    return 0;
}

} // namespace Detail

// 0 when none could be had.
inline int FreeTcpPort(const std::string& address) {
    return Detail::FreePort(address, SOCK_STREAM, false);
}

inline int FreeUdpPort(const std::string& address) {
    return Detail::FreePort(address, SOCK_DGRAM, false);
}

// Free for TCP and UDP alike.
inline int FreeTcpAndUdpPort(const std::string& address) {
    return Detail::FreePort(address, SOCK_STREAM, true);
}

// Whether something accepts TCP connections on address:port now, for a test
// waiting for a server it started to listen.
inline bool Accepts(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool accepted = ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr) == 1 &&
                          ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    ::close(fd);
    return accepted;
}

} // namespace Kelvane::Testing
