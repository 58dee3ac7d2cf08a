/*
 * Runs HTTP requests on libcurl's multi interface, driven by asio instead of a thread of its own.
 * Begin prepares a request on the caller's thread and posts it to a strand, where libcurl reports
 * the sockets and the time-out it wants watched. When one fires, Act lets libcurl work and then
 * gathers the finished transfers. The ways a request can end meet in Complete, which runs the
 * caller's completion on the strand. Callbacks from libcurl only record why they stop a transfer;
 * they never complete it themselves.
 */
#include "platform/HttpService.hpp"

#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <curl/curl.h>
#include <poll.h>

namespace Kelvane::Platform {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

std::string ToLower(std::string_view text) {
    std::string lower(text);
    // Goes through unsigned char because tolower is undefined for negative values, which plain
    // char can give for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Line ends are cut only at the back, where header lines from libcurl carry them.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// libcurl refuses a larger receive buffer (CURL_MAX_READ_SIZE of the older
// releases; newer ones allow more).
constexpr std::size_t MaxReceiveBuffer = 512 * 1024;

bool IsRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
    const std::string wanted = ToLower(name);
    // Only the wanted name is lowered, as OnHeader stores the names in lower case already. When a
    // header occurs more than once, the first value is returned; the others can be found in
    // Headers.
    for (const auto& [key, value] : Headers)
        if (key == wanted)
            return value;
    return std::nullopt;
}

struct HttpTransfer;

// What a handle shares with its request. The reference back to the transfer is weak because the
// transfer holds this object, and two strong ones would keep each other alive.
struct HttpRequestHandle::Control {
    HttpService::Impl* impl = nullptr;
    std::weak_ptr<HttpTransfer> transfer;
    // Atomic because Cancel sets it on the caller's thread while Add reads it on the strand.
    std::atomic<bool> cancelled{false};
};

// One request from Begin to its completion. Everything but the fields set in
// Begin is touched on the service's strand only.
struct HttpTransfer {
    HttpRequest request;
    std::function<void(HttpResponse)> completion;
    std::shared_ptr<HttpRequestHandle::Control> control;
    // Owned here. Null when the request was refused before creation, and again once Complete has
    // cleaned it up.
    CURL* easy = nullptr;
    // libcurl keeps only a pointer to this list, so it must outlive the easy handle's use of it.
    curl_slist* headerList = nullptr;
    std::string rangeText;
    // libcurl writes its messages straight into this array, so the transfer must not go away while
    // the easy handle lives.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    std::optional<asio::steady_timer> responseTimer;
    // Body bytes received so far, counted also when OnData takes them and Body stays empty.
    std::size_t received = 0;
    HttpError reason = HttpError::None; // why a callback stopped the transfer
    std::string reasonText;
    // Set once the headers of the final response are in; from then on ResponseTimeout no longer
    // applies.
    bool headersDone = false;
    // True once the multi handle holds the easy handle, which must then be removed from it before
    // cleanup.
    bool added = false;
    bool finished = false;

    // Complete normally cleans up the easy handle earlier. The list goes last because the easy
    // handle points to it.
    ~HttpTransfer() {
        if (easy)
            curl_easy_cleanup(easy);
        if (headerList)
            curl_slist_free_all(headerList);
    }
};

// A socket libcurl asked us to watch. The descriptor is borrowed: libcurl owns
// the fd and tells us (CURL_POLL_REMOVE) before it closes it.
struct HttpSocketState {
    explicit HttpSocketState(const Strand& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    // The directions libcurl wants, as bits: CURL_POLL_INOUT holds both CURL_POLL_IN and
    // CURL_POLL_OUT.
    int wanted = 0;
    // Together with writePending, keeps at most one wait queued for each direction.
    bool readPending = false;
    bool writePending = false;
    // Tells handlers that were already queued when libcurl dropped the socket to do nothing, since
    // the same fd number may be in use again.
    bool removed = false;
};

// The multi handle and the state around it. libcurl allows a multi handle on only one thread at a
// time; the strand ensures that, so these methods must be reached through it.
struct HttpService::Impl {
    Impl()
        : strand(asio::make_strand(IoPool::Instance().Context())), timer(strand), multi(curl_multi_init()),
          levelCheck(IoPool::Instance().ThreadCount() > 1) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    Strand strand;
    asio::steady_timer timer;
    CURLM* multi;
    // asio's reactor is edge-triggered: with several pool threads another one
    // may take a readiness edge before our wait is queued, so each new wait
    // then also checks the level once. One thread cannot lose an edge: the
    // wait is queued before that thread returns to epoll.
    const bool levelCheck;
    // Sockets being watched, keyed by fd. Waits hold their own reference, so a state can outlive
    // its entry here.
    std::unordered_map<curl_socket_t, std::shared_ptr<HttpSocketState>> sockets;
    // Keeps a started transfer alive while libcurl holds raw pointers to it, and leads from a
    // finished easy handle back to its transfer.
    std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;
    // Raised in Begin and lowered in Complete; atomic because callers may read it on other
    // threads.
    std::atomic<std::size_t> activeCount{0};

    // Runs the work later on the strand, even when called from the strand. Exceptions stop here,
    // since otherwise they would leave through the pool thread's run loop.
    template <typename F> void Post(F work) {
        asio::post(strand, [work = std::move(work)]() mutable {
            try {
                work();
            } catch (...) {
                LogCurrentFailure("HttpService handler exception: ");
            }
        });
    }

    // No exception may pass through libcurl's C code, so a failure is logged and the call still
    // returns 0.
    static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        try {
            self->Watch(fd, what);
        } catch (...) {
            LogCurrentFailure("HttpService socket watch failed: ");
        }
        return 0;
    }

    static int OnTimer(CURLM*, long timeoutMs, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        // A negative time-out is libcurl's way of saying that no timer is needed any more.
        if (timeoutMs < 0) {
            self->timer.cancel();
            return 0;
        }
        // Never call back into libcurl from inside its own callback: the
        // action runs from the timer's handler, even for a zero time-out.
        self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
        // libcurl has one time-out for the whole multi handle, so one timer is enough. Setting a
        // new expiry cancels the earlier wait, whose handler then gets an error and returns.
        self->timer.async_wait([self](const std::error_code& error) {
            if (error)
                return;
            try {
                // CURL_SOCKET_TIMEOUT tells libcurl that time has passed rather than that a socket
                // is ready. This is also how a newly added transfer gets going, as libcurl asks
                // for a short time-out when one is added.
                self->Act(CURL_SOCKET_TIMEOUT, 0);
            } catch (...) {
                LogCurrentFailure("HttpService timer exception: ");
            }
        });
        return 0;
    }

    void Watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            auto found = sockets.find(fd);
            if (found == sockets.end())
                return;
            // A copy, since erasing the entry destroys the pointer found refers to.
            auto state = found->second;
            sockets.erase(found);
            state->removed = true;
            if (state->descriptor.is_open())
                state->descriptor.release(); // cancels its waits; the fd stays libcurl's
            return;
        }
        // A new fd gets an empty entry here, filled below; a known one only has its wanted
        // directions changed.
        auto& state = sockets[fd];
        if (!state) {
            auto fresh = std::make_shared<HttpSocketState>(strand);
            fresh->fd = fd;
            std::error_code error;
            fresh->descriptor.assign(fd, error);
            if (error) {
                // Takes the empty entry away again, so that a later call for this fd starts afresh
                // instead of finding null.
                sockets.erase(fd);
                throw std::system_error(error, "assign");
            }
            state = std::move(fresh);
        }
        state->wanted = what;
        // Both directions are tried; Arm itself skips one that is not wanted or already has a
        // wait.
        Arm(state, true);
        Arm(state, false);
    }

    // Queues one wait for one direction. The handler holds the state by shared pointer, so it
    // remains valid even after Watch has dropped it from the map.
    void Arm(const std::shared_ptr<HttpSocketState>& state, bool read) {
        const int want = read ? CURL_POLL_IN : CURL_POLL_OUT;
        bool& pending = read ? state->readPending : state->writePending;
        if (state->removed || pending || (state->wanted & want) == 0)
            return;
        pending = true;
        const auto waitType =
            read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
        state->descriptor.async_wait(waitType, [this, state, read](const std::error_code& error) {
            (read ? state->readPending : state->writePending) = false;
            // Checked before anything else because fd may no longer be the socket this wait was
            // made for.
            if (state->removed || error == asio::error::operation_aborted)
                return;
            try {
                // A failed wait is passed on as CURL_CSELECT_ERR, so libcurl finds the error
                // itself and ends the transfer that uses the socket.
                Act(state->fd, error ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
                // A wait fires once, so it is queued again. Act may have changed the wanted
                // directions or removed the socket, and Arm looks at both afresh.
                Arm(state, read);
            } catch (...) {
                LogCurrentFailure("HttpService socket handler exception: ");
            }
        });
        if (levelCheck) {
            pollfd probe{state->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
            // The zero time-out makes poll return at once. The result is posted, not acted on
            // here, because Arm can run inside libcurl's socket callback, where calling back into
            // libcurl is not allowed.
            if (::poll(&probe, 1, 0) > 0)
                Post([this, state, read] {
                    if (!state->removed)
                        Act(state->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                });
        }
    }

    // The one place that lets libcurl do its work, reached from the timer, the socket waits and
    // the level check. Transfers finish during this call, so the finished ones are gathered right
    // after it.
    void Act(curl_socket_t fd, int mask) {
        int running = 0;
        curl_multi_socket_action(multi, fd, mask, &running);
        CollectDone();
    }

    void CollectDone() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto found = active.find(message->easy_handle);
            if (found == active.end())
                continue;
            // A copy of the pointer, since Complete erases the map entry while the transfer is
            // still in use.
            auto transfer = found->second;
            // The result is passed by value: the message belongs to libcurl and is no longer valid
            // once the easy handle is removed.
            Finish(transfer, message->data.result);
        }
    }

    void Add(const std::shared_ptr<HttpTransfer>& transfer) {
        // Catches a Cancel that came between Begin and this point; the request then ends without
        // reaching the network.
        if (transfer->control->cancelled) {
            Complete(transfer, HttpError::Aborted, "The request was cancelled");
            return;
        }
        // Entered before libcurl gets the handle, so the transfer is owned for as long as libcurl
        // may use it. If adding fails, Complete takes the entry out again.
        active.emplace(transfer->easy, transfer);
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            Complete(transfer, HttpError::Other, "The request could not be started");
            return;
        }
        transfer->added = true;
        // Bounds the wait for the final response's headers only, counted from here; the whole
        // transfer is bounded by TotalTimeout, which libcurl watches. Zero or less sets no bound.
        const auto bound = transfer->request.ResponseTimeout;
        if (bound.count() > 0) {
            transfer->responseTimer.emplace(strand);
            transfer->responseTimer->expires_after(bound);
            transfer->responseTimer->async_wait([this, transfer, bound](const std::error_code& error) {
                // The flags are checked as well as the error, because a timer that has already
                // expired can no longer be cancelled and its handler still runs.
                if (error || transfer->finished || transfer->headersDone)
                    return;
                try {
                    Complete(transfer, HttpError::Timeout,
                             "No response within " + std::to_string(bound.count()) + " ms");
                } catch (...) {
                    LogCurrentFailure("HttpService time-out handler exception: ");
                }
            });
        }
    }

    void Finish(const std::shared_ptr<HttpTransfer>& transfer, CURLcode result) {
        if (result == CURLE_OK) {
            Complete(transfer, HttpError::None, {});
            return;
        }
        // A transfer stopped by our own callback reaches this point with a general write error
        // from libcurl. The reason noted by the callback says more, so it goes first.
        if (transfer->reason != HttpError::None) {
            Complete(transfer, transfer->reason, transfer->reasonText);
            return;
        }
        HttpError kind = HttpError::Other;
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = HttpError::Timeout;
            break;
        case CURLE_FILESIZE_EXCEEDED:
            kind = HttpError::TooLarge;
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = HttpError::ConnectFailed;
            break;
        default:
            break;
        }
        // The error buffer holds details of this transfer, but libcurl may leave it empty; the
        // general text for the code then stands in.
        std::string text = transfer->errorBuffer[0] != '\0' ? std::string(transfer->errorBuffer)
                                                            : std::string(curl_easy_strerror(result));
        // libcurl gives this code when the announced size is already over the limit. The text is
        // made the same as the one OnBody gives when the limit is passed while receiving.
        if (kind == HttpError::TooLarge)
            text = "The response body is larger than " + std::to_string(transfer->request.MaxBodyBytes) +
                   " bytes";
        Complete(transfer, kind, std::move(text));
    }

    // Ends the request exactly once: takes it out of libcurl, fills in what
    // libcurl knows and runs the completion.
    void Complete(const std::shared_ptr<HttpTransfer>& transfer, HttpError error, std::string text) {
        // A time-out, a cancellation and libcurl's own result can all arrive for one request. The
        // first wins and later ones end here.
        if (transfer->finished)
            return;
        transfer->finished = true;
        if (transfer->responseTimer)
            transfer->responseTimer->cancel();
        HttpResponse& response = transfer->response;
        if (transfer->easy) {
            // Must be read before the cleanup below. The URL in particular is libcurl's memory and
            // is copied into the response.
            long status = 0;
            if (curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0)
                response.Status = static_cast<int>(status);
            char* url = nullptr;
            if (curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
                response.EffectiveUrl = url;
            // The easy handle has to leave the multi handle before it is cleaned up. A refused or
            // early cancelled request was never added and skips this.
            if (transfer->added)
                curl_multi_remove_handle(multi, transfer->easy);
            // This may drop the map's reference, so callers must pass a pointer of their own and
            // not the one stored in the map.
            active.erase(transfer->easy);
            curl_easy_cleanup(transfer->easy);
            transfer->easy = nullptr;
        }
        // Without an address from libcurl, as for a request whose easy handle was never made, the
        // requested one is reported.
        if (response.EffectiveUrl.empty())
            response.EffectiveUrl = transfer->request.Url;
        response.Error = error;
        response.ErrorText = std::move(text);
        // Lowered before the completion runs, so a completion that reads ActiveCount no longer
        // finds its own request in it.
        activeCount.fetch_sub(1);
        // Moved out and the other callbacks cleared, so whatever they captured is released now and
        // not when the last handler lets go of the transfer.
        auto completion = std::move(transfer->completion);
        transfer->request.OnData = nullptr;
        transfer->request.OnHeaders = nullptr;
        if (!completion)
            return;
        try {
            completion(std::move(response));
        } catch (...) {
            LogCurrentFailure("HttpService completion exception: ");
        }
    }

    // libcurl calls this once for each header line, status lines and the closing blank line
    // included. Returning a number other than length makes it abort the transfer, and Finish then
    // reports the noted reason.
    static size_t OnHeader(char* buffer, size_t size, size_t count, void* userp) {
        auto* transfer = static_cast<HttpTransfer*>(userp);
        const size_t length = size * count;
        try {
            std::string_view line(buffer, length);
            HttpResponse& response = transfer->response;
            if (line.starts_with("HTTP/")) {
                // A new response (after a 100 Continue or a redirect): only
                // the last one's headers are kept.
                response.Headers.clear();
                response.Status = 0;
                // From "HTTP/1.1 206 Partial Content" the digits after the first space build up 2,
                // 20 and 206. A line without a space leaves the status at 0.
                const auto space = line.find(' ');
                if (space != std::string_view::npos) {
                    int status = 0;
                    for (size_t i = space + 1;
                         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                        status = status * 10 + (line[i] - '0');
                    response.Status = status;
                }
            } else if (Trim(line).empty()) {
                const int status = response.Status;
                // A 302 with a location is only a step on the way when MaxRedirects is 5, and
                // OnHeaders is not told. With MaxRedirects 0 the same 302 is the final response
                // and is handed over.
                const bool followed = IsRedirectStatus(status) && transfer->request.MaxRedirects > 0 &&
                                      response.Header("location").has_value();
                // Statuses below 200, such as 100 Continue, come before the real response, so the
                // response timer keeps running.
                if (status >= 200 && !followed) {
                    transfer->headersDone = true;
                    if (transfer->responseTimer)
                        transfer->responseTimer->cancel();
                    if (transfer->request.OnHeaders &&
                        !transfer->request.OnHeaders(status, response.Headers)) {
                        transfer->reason = HttpError::Aborted;
                        transfer->reasonText = "The receiver refused the response";
                        return 0;
                    }
                }
            } else {
                // Split at the first colon only, so a value such as a URL keeps its own colons.
                // "Content-Type: text/html" is stored as "content-type" and "text/html"; a line
                // without a colon is skipped.
                const auto colon = line.find(':');
                if (colon != std::string_view::npos)
                    response.Headers.emplace_back(ToLower(Trim(line.substr(0, colon))),
                                                  std::string(Trim(line.substr(colon + 1))));
            }
        } catch (...) {
            transfer->reason = HttpError::Other;
            transfer->reasonText = "Out of memory reading the response headers";
            return 0;
        }
        return length;
    }

    // Takes body bytes as they arrive and, like OnHeader, stops the transfer by returning 0 after
    // noting the reason.
    static size_t OnBody(char* buffer, size_t size, size_t count, void* userp) {
        auto* transfer = static_cast<HttpTransfer*>(userp);
        const size_t length = size * count;
        transfer->received += length;
        // Checked before the bytes are passed on, for bodies whose size was not announced. With a
        // limit of 1000 and 900 received, a piece of 200 makes 1100 and is refused whole; reaching
        // exactly 1000 is allowed.
        if (transfer->received > transfer->request.MaxBodyBytes) {
            transfer->reason = HttpError::TooLarge;
            transfer->reasonText = "The response body is larger than " +
                                   std::to_string(transfer->request.MaxBodyBytes) + " bytes";
            return 0;
        }
        try {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
            if (transfer->request.OnData) {
                // The span points into libcurl's buffer and is valid only during the call, so a
                // receiver that needs the bytes later must copy them.
                if (!transfer->request.OnData(std::span<const std::uint8_t>(bytes, length))) {
                    transfer->reason = HttpError::Aborted;
                    transfer->reasonText = "The receiver stopped the transfer";
                    return 0;
                }
            } else {
                transfer->response.Body.insert(transfer->response.Body.end(), bytes, bytes + length);
            }
        } catch (...) {
            LogCurrentFailure("HttpService body receiver exception: ");
            transfer->reason = HttpError::Other;
            transfer->reasonText = "The body receiver failed";
            return 0;
        }
        return length;
    }
};

HttpService& HttpService::Shared() {
    // libcurl's global set-up has to come before any other use of it, and a function static runs
    // it once even when threads race. The service is never deleted, so no destructor runs at exit
    // while handlers may still be queued.
    static HttpService* const service = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new HttpService();
    }();
    return *service;
}

HttpService::HttpService() : impl_(new Impl()) {}

std::size_t HttpService::ActiveCount() const {
    return impl_->activeCount.load();
}

// Sets up the whole request on the calling thread and then hands it to the strand. The completion
// is never run from inside this call, even for a refused request, so a caller may hold a lock here
// that its completion also takes.
HttpRequestHandle HttpService::Begin(HttpRequest request, std::function<void(HttpResponse)> completion) {
    auto transfer = std::make_shared<HttpTransfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    transfer->control = std::make_shared<HttpRequestHandle::Control>();
    transfer->control->impl = impl_;
    transfer->control->transfer = transfer;
    // Counted before any outcome is known; each path below posts work that ends in Complete, which
    // takes it off again.
    impl_->activeCount.fetch_add(1);

    const HttpRequest& r = transfer->request;
    std::string refusal;
    const std::string scheme = ToLower(r.Url.substr(0, r.Url.find(':')));
    if (r.Url.empty() || r.Url.find('\0') != std::string::npos || (scheme != "http" && scheme != "https"))
        refusal = "Only http and https URLs can be requested: \"" + r.Url + "\"";
    else if (!(transfer->easy = curl_easy_init()))
        refusal = "The request could not be created";

    if (!refusal.empty()) {
        // The posted work holds the transfer itself, as a refused request never enters the active
        // map.
        impl_->Post(
            [impl = impl_, transfer, refusal] { impl->Complete(transfer, HttpError::Other, refusal); });
        return HttpRequestHandle(transfer->control);
    }

    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_URL, r.Url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    // Without this libcurl may use signals for its time-outs, which does not go together with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own setting, so a server cannot lead a request to another kind of URL.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    // A raw pointer: the posted Add, and after it the active map, keep the transfer alive for the
    // callbacks.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // Negative times become 0, which means libcurl's own default for connecting and no limit for
    // the total time below.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(0, r.ConnectTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(0, r.TotalTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.MaxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, r.MaxRedirects)));
    // Lets libcurl refuse a body by its announced size before receiving it. A limit too large for
    // the signed option is left out; OnBody still applies it.
    if (r.MaxBodyBytes < static_cast<std::size_t>(INT64_MAX))
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.MaxBodyBytes));
    if (r.ReceiveBufferBytes > 0)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                         static_cast<long>(std::min<std::size_t>(r.ReceiveBufferBytes, MaxReceiveBuffer)));
    if (!r.LocalAddress.empty()) {
        // "host!" binds to the address itself, never to an interface of that name.
        const std::string local = "host!" + r.LocalAddress;
        // libcurl copies string options, so the local text may go out of scope.
        curl_easy_setopt(easy, CURLOPT_INTERFACE, local.c_str());
        // Only the family the address can reach: a name that resolves to both
        // would otherwise try a connection the bind must fail.
        const bool v6 = r.LocalAddress.find(':') != std::string::npos;
        curl_easy_setopt(easy, CURLOPT_IPRESOLVE, v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    }
    if (!r.UserAgent.empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, r.UserAgent.c_str());
    if (r.Range) {
        // Both ends are included: 0 and 499 give "0-499", which asks for 500 bytes.
        transfer->rangeText = std::to_string(r.Range->first) + "-" + std::to_string(r.Range->second);
        curl_easy_setopt(easy, CURLOPT_RANGE, transfer->rangeText.c_str());
    }
    for (const auto& [name, value] : r.Headers) {
        // libcurl takes "Name:" with nothing after it as an order to leave that header out;
        // "Name;" is its form for sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    if (transfer->headerList)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

    const std::string method = r.Method.empty() ? "GET" : r.Method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || !r.Body.empty()) {
        // The size is given explicitly, so the body may hold null bytes and may be empty.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
        // libcurl does not copy these bytes. They remain valid because the body lives in the
        // transfer's own request.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.Body.data());
        // A PUT with a body, for example, is sent the way a POST is, with only the method name
        // replaced.
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // From here on the strand works with the transfer, so all options must be set before this
    // line.
    impl_->Post([impl = impl_, transfer] { impl->Add(transfer); });
    return HttpRequestHandle(transfer->control);
}

// Works from any thread and returns without waiting; on a handle without a request it does
// nothing. The completion still runs, with HttpError::Aborted, unless the request has already
// ended another way.
void HttpRequestHandle::Cancel() const {
    if (!control_)
        return;
    // Set before posting: if Add has not run yet it sees the flag and ends the request itself, and
    // otherwise the posted work does.
    control_->cancelled = true;
    auto* impl = control_->impl;
    impl->Post([impl, weak = control_->transfer] {
        // The weak pointer is empty once the transfer is gone. A refused request was never added,
        // so it keeps its own error text.
        if (auto transfer = weak.lock(); transfer && transfer->added)
            impl->Complete(transfer, HttpError::Aborted, "The request was cancelled");
    });
}

// Wraps Begin in a task. Failures and cancellation arrive as a normal result with Error set, not
// as a failed or cancelled task, so callers must look at the response.
Task<HttpResponse> HttpService::SendAsync(HttpRequest request, const CancellationToken& token) {
    TaskCompletionSource<HttpResponse> source;
    auto handle = Begin(std::move(request),
                        [source](HttpResponse response) { source.TrySetResult(std::move(response)); });
    auto task = source.GetTask();
    if (token.CanBeCanceled()) {
        const auto registration = token.Register([handle] { handle.Cancel(); });
        // Takes the callback off the token when the request ends, so a long-lived token does not
        // gather handles of finished requests.
        task.OnCompleted(
            [token, registration](const Task<HttpResponse>&) { token.Unregister(registration); });
    }
    return task;
}

} // namespace Kelvane::Platform
