// A small HTTP/1.1 server on a loopback address for tests: it records every
// request (request line, headers as sent, body) and answers each with what
// the test's handler returns: a status, headers, a body, optionally a delay
// before the headers or a long generated body. One thread accepts, one
// thread serves each connection; every answer closes its connection.
// Destruction stops everything it started.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kelvane::Testing {

// The constructor binds and starts the accept thread, which hands each connection to a worker
// running Serve: read, record, call the handler, answer, Close. One mutex guards the stop flag,
// the open sockets, the worker list and the recorded requests. Stop raises the flag, shuts the
// open sockets down to wake blocked workers, then joins the accept thread before the workers. The
// handler runs on worker threads without the lock, so calls may overlap and may read Requests(),
// but must not call Stop, which would join the calling thread.
class HttpFixtureServer {
public:
    struct Request {
        std::string RequestLine; // "GET /path?q HTTP/1.1"
        std::string Method;
        std::string Target;
        std::vector<std::pair<std::string, std::string>> Headers; // names as sent
        std::string Body;
        std::string From; // the client's address, dotted

        // The first header of that name, any case; empty when missing.
        std::string Header(const std::string& name) const {
            // Repeated headers are all kept in Headers; the first match wins here.
            for (const auto& [key, value] : Headers)
                if (Lower(key) == Lower(name))
                    return value;
            return {};
        }
        // Tells a missing header from one sent with an empty value, which Header() cannot.
        bool HasHeader(const std::string& name) const {
            for (const auto& [key, value] : Headers)
                if (Lower(key) == Lower(name))
                    return true;
            return false;
        }
    };

    struct Reply {
        int Status = 200;
        std::string Reason = "OK";
        std::vector<std::pair<std::string, std::string>> Headers;
        std::string Body;
        // Bytes of filler ('x') sent after Body, without holding them in memory.
        std::size_t FillerBytes = 0;
        // Sent without a Content-Length (the end of the body is the close).
        bool NoContentLength = false;
        // Waited out after the handler returns; Stop cuts it short, and then no answer is sent.
        std::chrono::milliseconds HeaderDelay{0};
        // Content-Length claims this many bytes more than are sent: the
        // connection closes in the middle of the body.
        std::size_t MissingBytes = 0;
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit HttpFixtureServer(Handler handler, std::string address = "127.0.0.1")
        : handler_(std::move(handler)), address_(std::move(address)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0)
            throw std::runtime_error("socket failed");
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide.
        bound.sin_port = 0;
        // inet_pton takes dotted IPv4 only, so a host name such as "localhost" ends in the throw
        // below.
        if (::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::listen(listener_, 128) != 0) {
            ::close(listener_);
            throw std::runtime_error("bind/listen failed on " + address_);
        }
        // Reads back the port the kernel chose, which Port() and the URLs need.
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        // Started last: the thread uses listener_ at once, and a throw above leaves no running
        // thread behind.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~HttpFixtureServer() { Stop(); }

    HttpFixtureServer(const HttpFixtureServer&) = delete;
    HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            // A repeated call, such as the destructor's after an explicit Stop, returns here, so
            // nothing is joined or closed twice.
            if (stopping_)
                return;
            stopping_ = true;
            // Shutdown makes a blocked recv or send return, while the descriptor stays open for
            // its worker to close.
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        // Only the accept thread adds workers, so once it is joined the list below is final.
        if (acceptor_.joinable())
            acceptor_.join();
        // Moved out under the lock but joined without it, because finishing workers need the mutex
        // in Close.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers)
            worker.join();
        ::close(listener_);
    }

    unsigned short Port() const { return port_; }
    // "http://127.0.0.1:port" with no trailing slash.
    std::string BaseUrl() const { return "http://" + address_ + ":" + std::to_string(port_); }
    std::string Url(const std::string& path) const { return BaseUrl() + path; }

    // Returns a copy, so the caller can go through it while workers record more.
    std::vector<Request> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Connections accepted so far (a request may be refused before it is recorded).
    std::size_t Connections() const { return connections_.load(); }

    static std::string Lower(std::string text) {
        // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative
        // values, which is undefined.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    }

private:
    void AcceptLoop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
            }
            // The 50 ms timeout brings the loop back to the stopping_ check even when no client
            // connects.
            pollfd probe{listener_, POLLIN, 0};
            if (::poll(&probe, 1, 50) <= 0)
                continue;
            sockaddr_in client{};
            socklen_t clientLength = sizeof client;
            const int fd =
                ::accept4(listener_, reinterpret_cast<sockaddr*>(&client), &clientLength, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++connections_;
            // Held from the check to the registration: either Stop finds this socket in open_, or
            // this thread sees stopping_ and closes it itself.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            char from[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &client.sin_addr, from, sizeof from);
            workers_.emplace_back([this, fd, from = std::string(from)] { Serve(fd, from); });
        }
    }

    // Takes the mutex itself, so it must not be called with it held.
    bool Stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    bool SendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error return instead of a SIGPIPE that would end the test process.
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    void Serve(int fd, const std::string& from) {
        std::string input;
        char buffer[8192];
        std::size_t headerEnd = std::string::npos;
        while ((headerEnd = input.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // A client that leaves early, or headers still unfinished past 1 MiB, closes the
            // connection with nothing recorded.
            if (got <= 0 || input.size() > (1 << 20))
                return Close(fd);
            input.append(buffer, static_cast<std::size_t>(got));
        }
        Request request;
        request.From = from;
        std::size_t lineStart = 0;
        std::size_t lineEnd = input.find("\r\n");
        request.RequestLine = input.substr(0, lineEnd);
        {
            // For "GET /a?q HTTP/1.1" the spaces are at 3 and 8, so Target is the 4 characters
            // from 4, "/a?q". With a single space Target stays empty; with none, Method is the
            // whole line.
            const auto firstSpace = request.RequestLine.find(' ');
            const auto lastSpace = request.RequestLine.rfind(' ');
            request.Method = request.RequestLine.substr(0, firstSpace);
            if (firstSpace != std::string::npos && lastSpace > firstSpace)
                request.Target = request.RequestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
        }
        lineStart = lineEnd + 2;
        // headerEnd is where the last header's own line break starts, so that header is still read
        // and the blank line ends the loop.
        while (lineStart < headerEnd) {
            lineEnd = input.find("\r\n", lineStart);
            const std::string line = input.substr(lineStart, lineEnd - lineStart);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // Drops leading spaces only; a value of nothing but spaces becomes empty, since
                // npos erases it all.
                value.erase(0, value.find_first_not_of(' '));
                request.Headers.emplace_back(line.substr(0, colon), value);
            }
            lineStart = lineEnd + 2;
        }
        // The reads above may already have brought in part or all of the body.
        request.Body = input.substr(headerEnd + 4);
        const std::string lengthText = request.Header("Content-Length");
        // Without a Content-Length no further body bytes are awaited.
        const std::size_t wanted = lengthText.empty() ? 0 : std::stoul(lengthText);
        while (request.Body.size() < wanted) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return Close(fd);
            request.Body.append(buffer, static_cast<std::size_t>(got));
        }
        {
            // Recorded before the handler runs, so a client holding its answer can count on
            // finding its request in Requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        Reply reply;
        try {
            reply = handler_(request);
        } catch (...) {
            // The throw came before the assignment, so reply still has its defaults: a 500 with an
            // empty body and no delay.
            reply.Status = 500;
            reply.Reason = "Handler failed";
        }
        if (reply.HeaderDelay.count() > 0) {
            std::unique_lock lock(mutex_);
            // Waiting on the condition releases the mutex, so other connections go on during the
            // delay.
            wake_.wait_for(lock, reply.HeaderDelay, [this] { return stopping_; });
            if (stopping_) {
                // Close locks the same non-recursive mutex, so it must be released first.
                lock.unlock();
                return Close(fd);
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reply.Reason + "\r\n";
        for (const auto& [name, value] : reply.Headers)
            head += name + ": " + value + "\r\n";
        // With a 10-byte Body, 100 FillerBytes and 5 MissingBytes this claims 115 while 110 are
        // sent. MissingBytes has no effect when the header is left out.
        if (!reply.NoContentLength)
            head += "Content-Length: " +
                    std::to_string(reply.Body.size() + reply.FillerBytes + reply.MissingBytes) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!SendAll(fd, head.data(), head.size()) || !SendAll(fd, reply.Body.data(), reply.Body.size()))
            return Close(fd);
        const std::string filler(64 * 1024, 'x');
        // 150000 filler bytes go out as 65536, 65536 and 18928. Checking Stopping() before each
        // chunk lets Stop end a long body early.
        for (std::size_t left = reply.FillerBytes; left > 0 && !Stopping();) {
            const std::size_t chunk = std::min(left, filler.size());
            if (!SendAll(fd, filler.data(), chunk))
                break;
            left -= chunk;
        }
        Close(fd);
    }

    void Close(int fd) {
        // Removing and closing under one lock keeps Stop from shutting down a descriptor number
        // the system has already given to something else.
        std::lock_guard lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        ::close(fd);
    }

    Handler handler_;
    std::string address_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<int> open_;
    // Finished threads stay here until Stop joins them.
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
    std::atomic<std::size_t> connections_{0};
};

} // namespace Kelvane::Testing
