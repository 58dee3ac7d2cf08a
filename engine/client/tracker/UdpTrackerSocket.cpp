/*
 * Sends tracker requests over a shared UDP socket, repeats them on a timer and hands each answer
 * to the request it belongs to. Send posts to the strand, where Begin opens the socket, draws a
 * transaction id and enters the request in pending_; Transmit sends the datagram and Arm starts
 * the wait that leads to the next Transmit or to a timeout. OnReceived matches an answer by id and
 * sender, and Finish removes the request, calls its completion and starts waiting ones. The tables
 * and flags have no lock, so they must be touched on the strand only.
 */
#include "engine/client/tracker/UdpTrackerSocket.hpp"

#include "engine/client/messages/Message.hpp"
#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"
#include "platform/SocketError.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <unordered_map>

namespace Kelvane::Client::Tracker {

namespace {

// The least an answer of each action must hold: connect 16, announce 20,
// scrape and error 8. Unknown actions are left for the tracker to refuse.
std::size_t ShortestAnswer(std::int32_t action) {
    switch (action) {
    case 0:
        return 16;
    case 1:
        return 20;
    default:
        return 8;
    }
}

// Maps an address's text to its socket. The pointers are weak, so the registry keeps no socket
// open; an expired entry stays until the same address is asked for again.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<UdpTrackerSocket>> sockets;
};

Registry& Sockets() {
    static Registry* const registry = new Registry(); // outlives statics, like the I/O pool
    return *registry;
}

} // namespace

std::atomic<int> UdpTrackerSocket::openSockets_{0};

// One request from Send to its completion. Key and datagram are filled in by Begin; retries resend
// the same bytes with the same id, so a late answer to an earlier send still matches.
struct UdpTrackerSocket::Request {
    explicit Request(asio::io_context& context) : timer(context) {}

    Key key;
    asio::ip::udp::endpoint remote;
    Builder build;
    std::vector<std::uint8_t> datagram;
    std::chrono::milliseconds retryDelay{0};
    int sends = 0;
    Completion completion;
    asio::steady_timer timer;
};

std::shared_ptr<UdpTrackerSocket> UdpTrackerSocket::ForLocalAddress(const Platform::IPAddress& address) {
    auto& registry = Sockets();
    std::lock_guard lock(registry.mutex);
    auto& entry = registry.sockets[address.ToString()];
    auto socket = entry.lock();
    if (!socket) {
        socket = std::make_shared<UdpTrackerSocket>(address);
        entry = socket;
    }
    return socket;
}

UdpTrackerSocket::UdpTrackerSocket(const Platform::IPAddress& localAddress)
    : localAddress_(localAddress), strand_(Platform::IoPool::Instance().Context()),
      socket_(Platform::IoPool::Instance().Context()), random_(std::random_device{}()) {}

UdpTrackerSocket::~UdpTrackerSocket() {
    if (open_) {
        asio::error_code ignored;
        socket_.close(ignored);
        openSockets_.fetch_sub(1);
    }
}

void UdpTrackerSocket::Post(std::function<void()> work) {
    // Holding self keeps the socket alive until the work has run, which is why the work Send posts
    // can capture a bare this. An exception is logged here, as it would otherwise escape into the
    // thread that runs the I/O context.
    asio::post(strand_, [self = shared_from_this(), work = std::move(work)] {
        try {
            work();
        } catch (...) {
            Platform::LogCurrentFailure("UDP tracker socket task failed: ");
        }
    });
}

std::int32_t UdpTrackerSocket::NewTransactionId(const asio::ip::udp::endpoint& remote) {
    for (;;) {
        const auto id = static_cast<std::int32_t>(random_());
        // The id has to be unique per endpoint only, as the key holds both; requests to two
        // trackers may share one.
        if (!pending_.contains(Key{id, remote}))
            return id;
    }
}

void UdpTrackerSocket::Open() {
    if (open_)
        return;
    asio::error_code error;
    const auto address = localAddress_.ToAsio();
    socket_.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    if (!error)
        socket_.bind(asio::ip::udp::endpoint(address, 0), error);
    if (error) {
        // Closing after a failed bind lets a later request open the socket afresh, since open_ is
        // still false.
        asio::error_code ignored;
        socket_.close(ignored);
        throw Platform::SocketException(Platform::ToSystemError(error));
    }
    open_ = true;
    openSockets_.fetch_add(1);
}

void UdpTrackerSocket::Send(const asio::ip::udp::endpoint& remote, Builder build,
                            std::chrono::milliseconds retryDelay, Completion completion) {
    Post([this, remote, build = std::move(build), retryDelay, completion = std::move(completion)]() mutable {
        auto request = std::make_shared<Request>(Platform::IoPool::Instance().Context());
        request->remote = remote;
        request->build = std::move(build);
        request->retryDelay = retryDelay;
        request->completion = std::move(completion);
        // Requests sit in waiting_ only while pending_ is full, so a new one can't overtake an
        // older one. With 64 out, the 65th waits without an id or a datagram until Finish frees a
        // place.
        if (pending_.size() >= MaxInFlight)
            waiting_.push_back(std::move(request));
        else
            Begin(request);
    });
}

void UdpTrackerSocket::Begin(const std::shared_ptr<Request>& request) {
    try {
        Open();
        request->key = Key{NewTransactionId(request->remote), request->remote};
        request->datagram = request->build(request->key.first);
    } catch (...) {
        // The request is not in pending_ yet, so Finish would not find it; the completion is
        // called directly.
        auto done = std::move(request->completion);
        try {
            done(std::current_exception(), {});
        } catch (...) {
            Platform::LogCurrentFailure("UDP tracker completion failed: ");
        }
        return;
    }
    pending_[request->key] = request;
    pendingCount_.store(pending_.size());
    ReceiveNext();
    Transmit(request);
}

void UdpTrackerSocket::Transmit(const std::shared_ptr<Request>& request) {
    ++request->sends;
    asio::error_code error;
    socket_.send_to(asio::buffer(request->datagram), request->key.second, 0, error);
    // A datagram the system refuses at once (no route, a full buffer) is
    // worth the retries as much as one lost on the way.
    if (error && request->sends >= MaxSends) {
        Finish(request->key,
               std::make_exception_ptr(Platform::SocketException(Platform::ToSystemError(error))), {});
        return;
    }
    Arm(request);
}

void UdpTrackerSocket::Arm(const std::shared_ptr<Request>& request) {
    // 15 s, 30 s, 60 s: each wait twice the one before.
    request->timer.expires_after(request->retryDelay * (1 << (request->sends - 1)));
    // A strong pointer would let the timer's handler keep alive the request that owns the timer;
    // the weak one lets it go once Finish has erased it.
    std::weak_ptr<Request> weak = request;
    request->timer.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), weak](const asio::error_code& error) {
            auto request = weak.lock();
            if (error || !request)
                return;
            // A timer that expired just before Finish cancelled it still arrives without an error,
            // so the request must also be the one the table holds under its key.
            const auto found = self->pending_.find(request->key);
            if (found == self->pending_.end() || found->second != request)
                return;
            try {
                // The last send gets its full wait too: with a first delay of 15 s the timeout
                // comes after 15 + 30 + 60 = 105 s.
                if (request->sends >= MaxSends) {
                    self->Finish(request->key,
                                 std::make_exception_ptr(Platform::TimeoutException(
                                     "Tracker did not respond to the connect requests")),
                                 {});
                    return;
                }
                self->Transmit(request);
            } catch (...) {
                Platform::LogCurrentFailure("UDP tracker retry failed: ");
            }
        }));
}

void UdpTrackerSocket::Finish(const Key& key, std::exception_ptr failure, std::vector<std::uint8_t> answer) {
    const auto found = pending_.find(key);
    if (found == pending_.end())
        return;
    // The copy keeps the request alive past the erase. Erasing before the completion runs makes a
    // second Finish for the key return early, so the completion is called once.
    auto request = found->second;
    pending_.erase(found);
    pendingCount_.store(pending_.size());
    request->timer.cancel();
    if (pending_.empty() && waiting_.empty() && receiving_) {
        // Nothing left to wait for: the receive lets go of the socket, so
        // that it closes once its trackers are gone.
        asio::error_code ignored;
        socket_.cancel(ignored);
    }
    auto completion = std::move(request->completion);
    try {
        completion(std::move(failure), std::move(answer));
    } catch (...) {
        Platform::LogCurrentFailure("UDP tracker completion failed: ");
    }
    // Its place goes to the next request waiting (the completion may have
    // queued one of its own meanwhile, behind the others).
    while (!waiting_.empty() && pending_.size() < MaxInFlight) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        Begin(next);
    }
}

void UdpTrackerSocket::ReceiveNext() {
    // One receive at a time, as they share buffer_ and sender_. Its handler holds the socket alive
    // for as long as it is outstanding.
    if (receiving_ || !open_)
        return;
    receiving_ = true;
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        asio::bind_executor(strand_,
                            [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                                self->OnReceived(error, size);
                            }));
}

void UdpTrackerSocket::OnReceived(const asio::error_code& error, std::size_t size) {
    receiving_ = false;
    // receiving_ stays true between the cancel and this call, so a Begin in that gap starts no
    // receive of its own; the one started below makes up for it.
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
        // Cancelled when the table emptied; requests sent since then still
        // wait for their answers.
        if (!pending_.empty())
            ReceiveNext();
        return;
    }
    if (!error && size >= 8) {
        const std::span<const std::uint8_t> datagram(buffer_.data(), size);
        const auto action = Messages::Message::ReadInt(datagram, 0);
        const auto transactionId = Messages::Message::ReadInt(datagram, 4);
        // The key copies sender_, and the answer is copied below: Finish may begin the next
        // request, and with it a new receive into sender_ and buffer_.
        const Key key{transactionId, sender_};
        if (pending_.contains(key) && size >= ShortestAnswer(action))
            Finish(key, nullptr, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    }
    // Anything else (an unreachable port's echo, a stranger's datagram, a
    // short one) is dropped and the request waits for its retries.
    if (!pending_.empty())
        ReceiveNext();
}

} // namespace Kelvane::Client::Tracker
