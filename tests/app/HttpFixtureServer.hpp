// A loopback HTTP server for tests: answers GET requests from a table of
// paths (status and body), and holds back the answer of a path marked slow
// until the test ends, so that a client's time-out can be seen.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Kelvane::Testing {

// One thread accepts and answers connections one after another. The answer table and the request
// log are shared with the test's thread under mutex_; held_ needs no lock, because the destructor
// reads it only after joining that thread.
class HttpFixtureServer {
public:
    struct Answer {
        int Status = 200;
        std::string Body;
        bool Slow = false; // never answered
    };

    // The port in the zeroed address is 0, so the system picks a free one and servers in parallel
    // test runs do not collide.
    explicit HttpFixtureServer(const std::string& address = "127.0.0.3") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("the fixture server cannot listen");
        // The chosen port is known only after bind, so it is read back here and converted from
        // network byte order for the base URL.
        socklen_t length = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        base_ = "http://" + address + ":" + std::to_string(ntohs(bound.sin_port));
        // Started last, since Serve uses the listening socket straight away.
        thread_ = std::thread([this] { Serve(); });
    }
    // The thread must be joined before the sockets are closed, as it may still poll them or add to
    // held_. An idle thread notices stop_ within its 50 ms poll.
    ~HttpFixtureServer() {
        stop_ = true;
        thread_.join();
        for (int held : held_)
            ::close(held);
        ::close(fd_);
    }

    const std::string& Base() const { return base_; }
    void Set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    std::vector<std::string> Requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers. A client that sends nothing for 2
            // seconds, or closes, ends the loop, and what has arrived so far is parsed.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd in{client, POLLIN, 0};
                if (::poll(&in, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and
            // 6, so two characters from 4 give "/a".
            const auto start = request.find(' ');
            const auto end = request.find(' ', start + 1);
            const std::string path =
                start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
            Answer answer{404, "not here", false};
            {
                std::lock_guard lock(mutex_);
                requested_.push_back(path);
                if (const auto found = answers_.find(path); found != answers_.end())
                    answer = found->second;
            }
            // The socket stays open, so the client sees silence and not a closed connection. The
            // path is already logged, and the loop goes on to serve others.
            if (answer.Slow) {
                held_.push_back(client);
                continue;
            }
            const std::string response = "HTTP/1.1 " + std::to_string(answer.Status) +
                                         " X\r\nContent-Length: " + std::to_string(answer.Body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + answer.Body;
            (void)!::write(client, response.data(), response.size());
            ::close(client);
        }
    }

    int fd_ = -1;
    std::string base_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requested_;
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace Kelvane::Testing
