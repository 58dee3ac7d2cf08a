// A TCP port of a loopback address that nothing holds at the moment, for a
// peer whose address a test must give out before the peer listens on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Kelvane::Testing {

// 0 when none could be had.
inline int FreeTcpPort(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    ::close(fd);
    return port;
}

} // namespace Kelvane::Testing
