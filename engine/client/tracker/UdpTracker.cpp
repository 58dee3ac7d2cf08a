/*
 * Announces to a tracker over UDP, which takes two exchanges: a connect that yields a connection
 * id, then the announce that carries it. Announce finds the endpoint through WithEndpoint, then
 * goes to Connect or, while a stored id is fresh, straight to SendAnnounce; Connect continues into
 * SendAnnounce when it succeeds. The outcome goes back through RaiseAnnounceComplete, with Fail
 * handling lookup and socket failures. Endpoint, connection, socket, clock and retry delay are
 * shared between calling and I/O threads behind mutex_, which must not be held when one of these
 * steps calls the next.
 */
#include "engine/client/tracker/UdpTracker.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/client/tracker/AnnounceMessage.hpp"
#include "engine/client/tracker/AnnounceResponseMessage.hpp"
#include "engine/client/tracker/ConnectMessage.hpp"
#include "engine/client/tracker/ConnectResponseMessage.hpp"
#include "engine/client/tracker/ErrorMessage.hpp"
#include "engine/client/tracker/UdpTrackerSocket.hpp"
#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/SocketError.hpp"

#include <asio/ip/address.hpp>

#include <random>

namespace Kelvane::Client::Tracker {

namespace UdpMessages = Messages::UdpTracker;

namespace {

// Rethrows the stored exception because that is the only way to reach its text. The pointer must
// not be null.
std::string Describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::int32_t RandomKey() {
    std::random_device device;
    return static_cast<std::int32_t>(device());
}

// The buffer gets its size from ByteLength() before Encode writes from offset 0, so a message type
// has to keep the two in agreement.
template <typename M> std::vector<std::uint8_t> Encoded(const M& message) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(message.ByteLength()));
    message.Encode(bytes, 0);
    return bytes;
}

std::shared_ptr<UdpMessages::UdpTrackerMessage> DecodeAnswer(const std::vector<std::uint8_t>& answer) {
    return UdpMessages::UdpTrackerMessage::DecodeMessage(answer, 0, static_cast<int>(answer.size()),
                                                         UdpMessages::MessageType::Response);
}

} // namespace

std::shared_ptr<UdpTracker> UdpTracker::Create(Platform::Uri uri) {
    // Ports 1 to 65535 pass. WithEndpoint later narrows the port to 16 bits, where 65537 would
    // silently turn into 1.
    if (uri.Scheme() != "udp" || uri.Port() <= 0 || uri.Port() > 65535 || uri.Host().empty())
        throw Platform::ArgumentException("A UDP tracker needs a udp:// address with a host and a port",
                                          "uri");
    return std::shared_ptr<UdpTracker>(new UdpTracker(std::move(uri)));
}

// The key is drawn once per tracker object, so its announces all carry the same one.
UdpTracker::UdpTracker(Platform::Uri uri) : Tracker(std::move(uri)), key_(RandomKey()) {}

std::string UdpTracker::ToString() const {
    return "udptracker:" + std::to_string(ConnectionId());
}

std::int64_t UdpTracker::ConnectionId() const {
    std::lock_guard lock(mutex_);
    // 0 stands for no connection yet, and ToString then shows "udptracker:0".
    return connection_ ? connection_->id : 0;
}

std::chrono::milliseconds UdpTracker::RetryDelay() const {
    std::lock_guard lock(mutex_);
    return retryDelay_;
}

void UdpTracker::SetRetryDelay(std::chrono::milliseconds value) {
    std::lock_guard lock(mutex_);
    retryDelay_ = value;
}

void UdpTracker::SetClock(NowFunction now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
}

Tracker::Clock::time_point UdpTracker::Now() const {
    // The function is copied out so that it runs without the lock and may itself call into the
    // tracker.
    NowFunction now;
    {
        std::lock_guard lock(mutex_);
        now = now_;
    }
    return now ? now() : Clock::now();
}

std::shared_ptr<UdpTrackerSocket> UdpTracker::Socket(const Platform::IPAddress& localAddress) {
    std::lock_guard lock(mutex_);
    // Kept while the tracker lives, so the socket is not made again per announce.
    if (!socket_)
        socket_ = UdpTrackerSocket::ForLocalAddress(localAddress);
    return socket_;
}

void UdpTracker::Announce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) {
    if (!ticket)
        throw Platform::ArgumentException(
            "The state object must be the same object as in the call to Announce", "state");
    std::optional<std::int64_t> connectionId;
    {
        // Now() locks mutex_ itself, so it has to run before the lock below is taken.
        const auto now = Now();
        std::lock_guard lock(mutex_);
        // The comparison is strict: an id exactly ConnectionIdLifetime old counts as expired and a
        // new connect is made.
        if (connection_ && now - connection_->obtained < ConnectionIdLifetime)
            connectionId = connection_->id;
    }
    auto self = std::static_pointer_cast<UdpTracker>(shared_from_this());
    // The endpoint parameter is ignored because Connect and SendAnnounce read the stored one
    // through Endpoint().
    WithEndpoint([self, request, ticket, connectionId](std::exception_ptr failure, asio::ip::udp::endpoint) {
        if (failure)
            self->Fail(ticket, failure);
        else if (connectionId)
            self->SendAnnounce(request, ticket, *connectionId);
        else
            self->Connect(request, ticket);
    });
}

// Calls next with a known endpoint, or with the failure that prevented one. A stored endpoint or a
// literal IP address calls it right here on the caller's thread; a host name calls it later from
// the I/O pool. A failed lookup stores nothing, so the next announce looks the name up again.
void UdpTracker::WithEndpoint(std::function<void(std::exception_ptr, asio::ip::udp::endpoint)> next) {
    {
        std::unique_lock lock(mutex_);
        if (endpoint_) {
            const auto endpoint = *endpoint_;
            // Released first, because next goes on to methods that lock mutex_ themselves.
            lock.unlock();
            next(nullptr, endpoint);
            return;
        }
    }
    const auto port = static_cast<std::uint16_t>(Uri().Port());
    asio::error_code error;
    const auto address = asio::ip::make_address(Uri().Host(), error);
    if (!error) {
        const asio::ip::udp::endpoint endpoint(address, port);
        {
            std::lock_guard lock(mutex_);
            endpoint_ = endpoint;
        }
        next(nullptr, endpoint);
        return;
    }
    // A host name: looked up on the I/O pool, never on the engine loop.
    auto resolver = std::make_shared<asio::ip::udp::resolver>(Platform::IoPool::Instance().Context());
    auto self = std::static_pointer_cast<UdpTracker>(shared_from_this());
    // The handler holds the resolver because destroying it would cancel the lookup, and holds the
    // tracker so that it is still there for the result.
    resolver->async_resolve(
        asio::ip::udp::v4(), Uri().Host(), std::to_string(port),
        [self, resolver, next = std::move(next)](const asio::error_code& error,
                                                 asio::ip::udp::resolver::results_type results) {
            try {
                // An empty result without an error is turned into host_not_found, so the exception
                // always carries a real error code.
                if (error || results.empty())
                    throw Platform::SocketException(Platform::ToSystemError(
                        error ? error : asio::error_code(asio::error::host_not_found)));
                const auto endpoint = results.begin()->endpoint();
                {
                    std::lock_guard lock(self->mutex_);
                    self->endpoint_ = endpoint;
                }
                next(nullptr, endpoint);
            } catch (...) {
                next(std::current_exception(), {});
            }
        });
}

asio::ip::udp::endpoint UdpTracker::Endpoint() const {
    std::lock_guard lock(mutex_);
    // Valid only once WithEndpoint has stored an endpoint, as it does before calling next without
    // a failure; the optional is not checked here.
    return *endpoint_;
}

void UdpTracker::Connect(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) {
    const auto endpoint = Endpoint();
    auto self = std::static_pointer_cast<UdpTracker>(shared_from_this());
    // Shared by the two callbacks, which run after this method has returned: the first notes the
    // id the message was built with, the second compares the answer against it.
    auto transactionId = std::make_shared<std::int32_t>(0);
    Socket(request.LocalAddress)
        ->Send(
            endpoint,
            [transactionId](std::int32_t id) {
                *transactionId = id;
                return Encoded(UdpMessages::ConnectMessage(id));
            },
            RetryDelay(),
            [self, request, ticket, transactionId](std::exception_ptr failure,
                                                   std::vector<std::uint8_t> answer) {
                if (failure) {
                    self->Fail(ticket, failure);
                    return;
                }
                try {
                    const auto message = DecodeAnswer(answer);
                    if (auto connected =
                            std::dynamic_pointer_cast<UdpMessages::ConnectResponseMessage>(message);
                        connected && connected->TransactionId() == *transactionId) {
                        const auto now = self->Now();
                        {
                            // Scoped so that the lock is gone before SendAnnounce, which takes it
                            // again for the endpoint, socket and retry delay.
                            std::lock_guard lock(self->mutex_);
                            self->connection_ = Connection{connected->ConnectionId(), now};
                        }
                        self->SendAnnounce(request, ticket, connected->ConnectionId());
                        // The outcome now belongs to SendAnnounce; falling through would raise
                        // AnnounceComplete a second time for the same ticket.
                        return;
                    }
                    if (auto error = std::dynamic_pointer_cast<UdpMessages::ErrorMessage>(message)) {
                        self->SetFailureReason(error->Error());
                    } else {
                        self->SetStatus(TrackerState::InvalidResponse);
                        self->SetFailureReason("Invalid transaction Id in response from udp tracker!");
                    }
                } catch (const std::exception& e) {
                    self->SetStatus(TrackerState::InvalidResponse);
                    self->SetFailureReason(e.what());
                }
                self->RaiseAnnounceComplete(ticket, false);
            });
}

// Sends the announce under the given connection id and reports the result. The request is captured
// by value because the message is built in a callback that can outlive the caller's object.
void UdpTracker::SendAnnounce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket,
                              std::int64_t connectionId) {
    const auto endpoint = Endpoint();
    auto self = std::static_pointer_cast<UdpTracker>(shared_from_this());
    auto transactionId = std::make_shared<std::int32_t>(0);
    Socket(request.LocalAddress)
        ->Send(
            endpoint,
            [transactionId, connectionId, request, key = key_](std::int32_t id) {
                *transactionId = id;
                return Encoded(UdpMessages::AnnounceMessage(id, connectionId, request, key));
            },
            RetryDelay(),
            [self, ticket, transactionId](std::exception_ptr failure, std::vector<std::uint8_t> answer) {
                if (failure) {
                    self->Fail(ticket, failure);
                    return;
                }
                try {
                    const auto message = DecodeAnswer(answer);
                    // Both the type and the transaction id must match; an answer to some other
                    // message is treated as invalid even if it decodes.
                    if (auto response =
                            std::dynamic_pointer_cast<UdpMessages::AnnounceResponseMessage>(message);
                        response && response->TransactionId() == *transactionId) {
                        // The fields are set before the event is raised, so a handler that reads
                        // the tracker sees the values of this answer.
                        self->SetIncomplete(response->Leechers());
                        self->SetComplete(response->Seeders());
                        // An interval of 0 becomes 60 seconds, while 1800 stays 1800.
                        self->SetMinUpdateInterval(
                            std::max(std::chrono::seconds(response->Interval()), ShortestInterval));
                        self->SetLastUpdated(std::chrono::system_clock::now());
                        self->SetStatus(TrackerState::Ok);
                        self->RaiseAnnounceComplete(ticket, true, response->Peers());
                        return;
                    }
                    // A refusal or mismatched answer is still an answer, so it counts as an
                    // update; TrackerManager's parameterless Announce then sends None instead of
                    // Started.
                    self->SetLastUpdated(std::chrono::system_clock::now());
                    self->SetStatus(TrackerState::InvalidResponse);
                    if (auto error = std::dynamic_pointer_cast<UdpMessages::ErrorMessage>(message)) {
                        self->SetFailureReason(error->Error());
                        // The id may be what the tracker refused: the next announce gets a new one.
                        std::lock_guard lock(self->mutex_);
                        // Only an error message drops the stored connection; after a mismatched id
                        // it stays in use until it expires. The lock ends with this branch, before
                        // the event is raised.
                        self->connection_.reset();
                    } else {
                        self->SetFailureReason("Invalid transaction Id in response from udp tracker!");
                    }
                } catch (const std::exception& e) {
                    self->SetStatus(TrackerState::InvalidResponse);
                    self->SetFailureReason(e.what());
                }
                self->RaiseAnnounceComplete(ticket, false);
            });
}

// Ends an announce that got no answer to decode. LastUpdated stays as it was, so a tracker that
// has only ever been offline still counts as never having answered. A stored connection id is kept
// too, and a later announce may use it while it is fresh.
void UdpTracker::Fail(const std::shared_ptr<AnnounceTicket>& ticket, std::exception_ptr failure) {
    SetStatus(TrackerState::Offline);
    SetFailureReason(Describe(failure));
    RaiseAnnounceComplete(ticket, false);
}

} // namespace Kelvane::Client::Tracker
