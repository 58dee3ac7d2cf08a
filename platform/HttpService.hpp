// The process's one HTTP client: every request (trackers, web seeds, UPnP,
// search pages, remote settings) goes through a single libcurl multi handle
// driven on the I/O pool. Sockets are watched by asio (curl's socket and timer
// callbacks arm descriptor waits and one steady timer), so no request has a
// thread of its own and nothing polls.
//
// A request completes exactly once with an HttpResponse: the HTTP status
// (any status, 404 included, is a completed exchange) or an error kind and
// its text. The completion runs on an I/O pool thread and must not block:
// hand the result to your own loop. Begin returns a handle whose Cancel is
// safe from any thread at any time; a cancelled request completes with
// HttpError::Aborted unless it had already completed. A request the caller
// stops waiting for keeps its own state alive until libcurl lets it go.
#pragma once

#include "platform/CancellationToken.hpp"
#include "platform/Task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kelvane::Platform {

enum class HttpError {
    None,          // the exchange completed; look at Status
    Timeout,       // connect, response or total time bound passed
    TooLarge,      // the body passed MaxBodyBytes
    ConnectFailed, // no connection (refused, unreachable, name not found)
    Aborted,       // cancelled, or OnData asked to stop
    Other,         // anything else (protocol, TLS, too many redirects, bad URL)
};

struct HttpRequest {
    std::string Url; // http or https only
    std::string Method = "GET";
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::string UserAgent; // empty: no User-Agent header
    // The address the connection leaves from (dotted or IPv6 text); empty:
    // the system chooses. A tracker takes the announcing peer's address from
    // it.
    std::string LocalAddress;
    // Inclusive byte range (first, last), sent as "Range: bytes=first-last".
    std::optional<std::pair<std::uint64_t, std::uint64_t>> Range;
    // Bytes of body (after any transfer decoding) before the transfer is
    // aborted with TooLarge; applies to OnData streaming too.
    std::size_t MaxBodyBytes = 16 * 1024 * 1024;
    std::chrono::milliseconds ConnectTimeout{10000};
    // Until the response's headers have arrived; zero: no bound of its own.
    std::chrono::milliseconds ResponseTimeout{0};
    // The whole exchange; zero: none (only for streams that end themselves).
    std::chrono::milliseconds TotalTimeout{20000};
    int MaxRedirects = 5; // 0: redirects are not followed
    // The most body bytes libcurl reads from the socket at once and hands to
    // OnData; 0 keeps libcurl's 16 KiB. A large download takes fewer reads
    // and callbacks with more.
    std::size_t ReceiveBufferBytes = 0;
    // Streaming: called with each piece of the body on the I/O pool; return
    // false to stop (the request then completes with Aborted). When set, the
    // body is not collected.
    std::function<bool(std::span<const std::uint8_t>)> OnData;
    // Called once the final response's status line and headers are in (after
    // redirects), before any of its body, on the I/O pool; return false to
    // stop (the request completes with Aborted): a caller that streams can
    // refuse a response it did not ask for before taking a byte of it.
    std::function<bool(int status, const std::vector<std::pair<std::string, std::string>>& headers)>
        OnHeaders;
};

struct HttpResponse {
    int Status = 0; // 0 when no response arrived
    // Of the final response, in order; names lower-cased.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<std::uint8_t> Body;
    std::string EffectiveUrl; // after redirects
    HttpError Error = HttpError::None;
    std::string ErrorText; // empty when Error is None

    bool Completed() const { return Error == HttpError::None; }
    // The first header of that name (any case), if present.
    std::optional<std::string> Header(std::string_view name) const;
    std::string BodyText() const { return std::string(Body.begin(), Body.end()); }
};

class HttpService;

// Names one request; copies name the same one. An empty handle does nothing.
class HttpRequestHandle {
public:
    HttpRequestHandle() = default;
    void Cancel() const;

    struct Control; // opaque: shared with the request it names

private:
    friend class HttpService;
    explicit HttpRequestHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    std::shared_ptr<Control> control_;
};

class HttpService {
public:
    static HttpService& Shared();

    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Starts the request; the completion runs once, on the I/O pool. A
    // request that cannot even start (an empty or non-http(s) URL) completes
    // the same way, with an error.
    HttpRequestHandle Begin(HttpRequest request, std::function<void(HttpResponse)> completion);

    // The task form; cancelling the token aborts the request.
    Task<HttpResponse> SendAsync(HttpRequest request, const CancellationToken& token = {});

    // Requests started and not yet completed (for tests and diagnostics).
    std::size_t ActiveCount() const;

    struct Impl; // opaque: the multi handle and its watches

private:
    HttpService();
    ~HttpService() = default; // never runs, like the I/O pool it lives on

    Impl* impl_;
};

} // namespace Kelvane::Platform
