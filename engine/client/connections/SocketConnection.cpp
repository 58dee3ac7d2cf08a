/*
 * Carries one peer's TCP stream over asio: it dials an address, or looks a host name up first,
 * then runs receives and sends that end in AsyncResult objects. The working state sits in a Core
 * shared by the connection and its pending handlers, so a handler that ends late still finds it
 * alive. A mutex guards connecting and disposal, while an atomic flag per direction admits one
 * receive and one send at a time. Small receives go through a read-ahead buffer that later ones
 * drain before the socket is asked again.
 */
#include "engine/client/connections/SocketConnection.hpp"

#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/SocketError.hpp"

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace Kelvane::Client::Connections {

using Platform::AddressFamily;
using Platform::IPAddress;
using Platform::IPEndPoint;
using Platform::Socket;

namespace {

// A peer that closes while we write must cost us the connection, not the
// process. asio already sends with MSG_NOSIGNAL; this covers every other
// path (and code that writes to a socket by other means). A handler the
// application installed itself is left alone.
void IgnoreBrokenPipes() {
    static std::once_flag once;
    // Signal dispositions belong to the whole process, so one change serves every connection, and
    // later constructor calls pass straight through.
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

} // namespace

// The result reused for one direction. Start clears Count and rearms it for the next operation;
// the completion writes Count before Complete, so whoever has waited on the result reads the final
// number.
class SocketConnection::TransferResult final : public AsyncResult {
public:
    TransferResult() : AsyncResult(nullptr, std::any()) {}
    void Start(Callback callback, std::any state) {
        Count = 0;
        Rearm(std::move(callback), std::move(state));
    }
    int Count = 0;
};

// Outlives the SocketConnection while work is pending: connect and resolve handlers capture a
// shared_ptr to it, and receive and send hold one in their keep-alive members.
struct SocketConnection::Core : std::enable_shared_from_this<Core> {
    std::unique_ptr<Socket> socket;
    AddressFamily family = AddressFamily::InterNetwork;

    mutable std::mutex mutex; // endpoint, resolver, disposed
    std::optional<IPEndPoint> endpoint;
    std::string host;
    int port = 0;
    // Set only while a lookup runs, so that Dispose can cancel it.
    std::shared_ptr<asio::ip::tcp::resolver> resolver;
    // The socket being dialled: made here rather than by Socket so that it
    // can be set up for peer traffic first; it becomes `socket` once connected.
    std::unique_ptr<asio::ip::tcp::socket> dialling;
    std::optional<IPAddress> localAddress; // bound before dialling
    bool disposed = false;
    // The same, readable without the lock on every call.
    std::atomic<bool> closed{false};

    // Receive side: one receive at a time, so these need no lock; the
    // AsyncResult's completion orders one receive's writes before the next.
    std::vector<std::uint8_t> readAhead;
    // The bytes from readBegin up to readEnd in readAhead are received but not handed out; equal
    // values mean there are none.
    std::size_t readBegin = 0;
    std::size_t readEnd = 0;
    // The caller's buffer for the receive in flight. It is not owned, so it must stay valid until
    // the completion.
    std::span<std::uint8_t> target;
    bool intoReadAhead = false;
    std::atomic<bool> receiving{false};
    std::shared_ptr<TransferResult> receiveResult = std::make_shared<TransferResult>();
    // A reference to itself held while the socket has a receive pending, since that handler
    // carries only a raw pointer.
    std::shared_ptr<Core> receiveKeepAlive;

    std::atomic<bool> sending{false};
    std::shared_ptr<TransferResult> sendResult = std::make_shared<TransferResult>();
    std::shared_ptr<Core> sendKeepAlive;

    // Ends a socket receive. If 1000 bytes arrive in the read-ahead buffer for a 4-byte target, 4
    // are copied out, Count is 4, and readBegin = 4 with readEnd = 1000 leaves 996 for later
    // calls. On an error or zero bytes Count is 0 and the range stays empty.
    void OnReceived(std::exception_ptr error, std::int32_t bytes) noexcept {
        // Moved to a local so that this object lasts to the end of the function, even if the
        // callback drops the connection, and so that the member is free for the next receive.
        auto keep = std::move(receiveKeepAlive);
        int count = 0;
        if (!error && bytes > 0) {
            if (intoReadAhead) {
                const auto got = std::min(static_cast<std::size_t>(bytes), readAhead.size());
                const auto handed = std::min(got, target.size());
                std::memcpy(target.data(), readAhead.data(), handed);
                readBegin = handed;
                readEnd = got;
                count = static_cast<int>(handed);
            } else {
                count = static_cast<int>(std::min(static_cast<std::size_t>(bytes), target.size()));
            }
        }
        target = {};
        auto result = receiveResult;
        result->Count = count;
        // Cleared before Complete, because the callback may begin the next receive from inside it
        // and would otherwise be refused. For the same reason nothing of the receive state is
        // touched after this line.
        receiving.store(false);
        result->Complete(error);
    }

    // The same order as OnReceived: keep the object alive, store the count, free the direction,
    // then complete. A failure or a negative count is reported as 0.
    void OnSent(std::exception_ptr error, std::int32_t bytes) noexcept {
        auto keep = std::move(sendKeepAlive);
        auto result = sendResult;
        result->Count = error ? 0 : std::max<std::int32_t>(bytes, 0);
        sending.store(false);
        result->Complete(error);
    }

    // Opens, sets up and dials a fresh socket. Failures before the dial starts are thrown:
    // BeginConnect passes them to its caller, while Resolved turns them into a failed result.
    void StartConnect(const IPEndPoint& to, const std::shared_ptr<AsyncResult>& result) {
        const auto target = to.ToTcpEndpoint();
        std::lock_guard lock(mutex);
        if (disposed)
            throw Platform::ObjectDisposedException("Socket");
        dialling = std::make_unique<asio::ip::tcp::socket>(Platform::IoPool::Instance().Context());
        asio::error_code error;
        dialling->open(target.protocol(), error);
        if (error)
            throw Platform::SocketException(Platform::ToSystemError(error));
        // Requests and other small messages leave at once instead of waiting
        // for the previous segment's acknowledgement (Nagle).
        dialling->set_option(asio::ip::tcp::no_delay(true), error);
        if (localAddress) {
            // Port 0 fixes only the address and lets the system choose the local port.
            const auto local = IPEndPoint(*localAddress, 0).ToTcpEndpoint();
            if (local.protocol() == target.protocol()) {
                dialling->bind(local, error);
                if (error)
                    throw Platform::SocketException(Platform::ToSystemError(error));
            }
        }
        // asio never completes inside the call that starts the operation, so
        // starting it under the lock is safe.
        dialling->async_connect(target, [keep = shared_from_this(), result](const asio::error_code& outcome) {
            keep->Connected(outcome, result);
        });
    }

    void Connected(const asio::error_code& outcome, const std::shared_ptr<AsyncResult>& result) noexcept {
        std::exception_ptr failure;
        // Declared outside the lock's scope so that the replaced socket is destroyed after the
        // mutex is released.
        std::unique_ptr<Socket> previous;
        try {
            std::lock_guard lock(mutex);
            // Tested before the outcome: a dial aborted by Dispose is then reported as a disposed
            // object, not as a socket error.
            if (disposed || !dialling) {
                failure = std::make_exception_ptr(Platform::ObjectDisposedException("Socket"));
            } else if (outcome) {
                failure =
                    std::make_exception_ptr(Platform::SocketException(Platform::ToSystemError(outcome)));
            } else {
                auto connected = Socket::FromStreamSocket(std::move(*dialling));
                if (!connected->Connected())
                    failure = std::make_exception_ptr(
                        Platform::SocketException(make_error_code(Platform::SocketError::NotConnected)));
                else
                    previous = std::exchange(socket, std::move(connected));
            }
            dialling.reset();
        } catch (...) {
            failure = std::current_exception();
        }
        previous.reset(); // the unused socket made with the connection
        // Completed without the mutex, which is not recursive: a callback that calls EndPoint or
        // Dispose would otherwise deadlock.
        result->Complete(failure);
    }

    // Looks the host up and continues in Resolved. The handler holds its own reference to the
    // resolver, which therefore survives Dispose taking the member away.
    void Resolve(const std::shared_ptr<AsyncResult>& result) {
        auto lookup = std::make_shared<asio::ip::tcp::resolver>(Platform::IoPool::Instance().Context());
        {
            std::lock_guard lock(mutex);
            if (disposed)
                throw Platform::ObjectDisposedException("Socket");
            resolver = lookup;
        }
        // The port goes in as decimal digits, and numeric_service keeps it from being looked up as
        // a service name.
        lookup->async_resolve(
            host, std::to_string(port), asio::ip::resolver_base::numeric_service,
            [keep = shared_from_this(), result, lookup](const asio::error_code& error,
                                                        asio::ip::tcp::resolver::results_type results) {
                keep->Resolved(error, results, result);
            });
    }

    // Takes the first address of the wanted family, stores it as the endpoint and dials it. Since
    // the endpoint is kept, a later BeginConnect skips the lookup. It runs as a handler and may
    // not throw, so each failure completes the result instead.
    void Resolved(const asio::error_code& error, const asio::ip::tcp::resolver::results_type& results,
                  const std::shared_ptr<AsyncResult>& result) noexcept {
        try {
            {
                std::lock_guard lock(mutex);
                resolver.reset();
            }
            if (error)
                throw Platform::SocketException(Platform::ToSystemError(error));
            std::optional<IPEndPoint> found;
            for (const auto& entry : results) {
                const auto address = entry.endpoint().address();
                const bool v6 = address.is_v6() && !address.to_v6().is_v4_mapped();
                if (v6 == (family == AddressFamily::InterNetworkV6)) {
                    found = IPEndPoint::FromAsio(entry.endpoint());
                    break;
                }
            }
            if (!found)
                throw Platform::SocketException(std::make_error_code(std::errc::address_not_available),
                                                "No address of the right family for " + host);
            {
                std::lock_guard lock(mutex);
                endpoint = found;
            }
            StartConnect(*found, result);
        } catch (...) {
            result->Complete(std::current_exception());
        }
    }
};

// Takes ownership of the socket, which must not be null. Core relies on this: its socket pointer
// is used without a check later, and a connect replaces it but never empties it.
SocketConnection::SocketConnection(std::unique_ptr<Socket> socket, bool isIncoming,
                                   std::optional<IPEndPoint> endpoint, std::optional<Platform::Uri> uri,
                                   AddressFamily family, std::string hostToResolve, int port)
    : core_(std::make_shared<Core>()), isIncoming_(isIncoming), uri_(std::move(uri)) {
    if (!socket)
        throw Platform::ArgumentNullException("socket");
    IgnoreBrokenPipes();
    core_->socket = std::move(socket);
    core_->family = family;
    // A socket handed over without an address to dial is an accepted one:
    // its peer is the remote end.
    if (!endpoint && hostToResolve.empty())
        endpoint = core_->socket->RemoteEndPoint();
    core_->endpoint = std::move(endpoint);
    core_->host = std::move(hostToResolve);
    core_->port = port;
}

// Disposal only starts the end of pending operations; their handlers may still run afterwards, on
// the Core they keep alive.
SocketConnection::~SocketConnection() {
    Dispose();
}

std::vector<std::uint8_t> SocketConnection::AddressBytes() const {
    auto endpoint = EndPoint();
    if (endpoint) {
        auto bytes = endpoint->Address.GetAddressBytes();
        if (bytes.size() == 4)
            return bytes;
        // ::ffff:a.b.c.d is an IPv4 peer reached over an IPv6 socket.
        static constexpr std::uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (bytes.size() == 16 && std::equal(std::begin(Mapped), std::end(Mapped), bytes.begin()))
            return {bytes.begin() + 12, bytes.end()};
    }
    return std::vector<std::uint8_t>(4, 0);
}

std::optional<IPEndPoint> SocketConnection::EndPoint() const {
    std::lock_guard lock(core_->mutex);
    return core_->endpoint;
}

// Dials the known endpoint or resolves the host first. A disposed connection, or a dial that
// cannot start, throws here, and the callback is then not run.
std::shared_ptr<AsyncResult> SocketConnection::BeginConnect(AsyncResult::Callback callback, std::any state) {
    auto result = std::make_shared<AsyncResult>(std::move(callback), std::move(state));
    std::optional<IPEndPoint> endpoint;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->disposed)
            throw Platform::ObjectDisposedException("Socket");
        // Copied so that the lock can be released: StartConnect and Resolve take the same mutex,
        // and check disposed again in case Dispose came in between.
        endpoint = core_->endpoint;
    }
    if (endpoint)
        core_->StartConnect(*endpoint, result);
    else
        core_->Resolve(result);
    return result;
}

void SocketConnection::EndConnect(const std::shared_ptr<AsyncResult>& result) {
    if (!result)
        throw Platform::ArgumentNullException("result");
    result->WaitAndRethrow();
}

// Serves the read-ahead bytes first and goes to the socket only when none are left. In the first
// case the callback may run before this call returns, so callers must be ready for that.
std::shared_ptr<AsyncResult> SocketConnection::BeginReceive(std::span<std::uint8_t> buffer,
                                                            AsyncResult::Callback callback, std::any state) {
    Core& core = *core_;
    if (core.closed.load())
        throw Platform::ObjectDisposedException("Socket");
    // The exchange claims the direction in one step, before the shared result is rearmed; a
    // refused second call thus leaves the running receive untouched.
    if (core.receiving.exchange(true))
        throw Platform::InvalidOperationException("A receive is already in progress on this connection");
    auto result = core.receiveResult;
    result->Start(std::move(callback), std::move(state));

    // Read-ahead is never topped up from the socket in the same call: with 996 bytes left, a
    // request for 2000 completes with 996 and the caller asks again. An empty buffer completes
    // with 0.
    if (core.readEnd > core.readBegin || buffer.empty()) {
        // Served from what was read ahead, at once and on this thread.
        const auto handed = std::min(buffer.size(), core.readEnd - core.readBegin);
        if (handed > 0)
            std::memcpy(buffer.data(), core.readAhead.data() + core.readBegin, handed);
        core.readBegin += handed;
        result->Count = static_cast<int>(handed);
        // Free the direction first, as the callback may begin another receive.
        core.receiving.store(false);
        result->Complete(nullptr);
        return result;
    }

    try {
        // 32768 bytes or more are received in place, without a copy; 32767 or fewer go through
        // readAhead, which is allocated at the first such receive and then kept.
        const bool direct = buffer.size() >= ReadAheadSize;
        if (!direct && core.readAhead.empty())
            core.readAhead.resize(ReadAheadSize);
        core.readBegin = core.readEnd = 0;
        core.target = buffer;
        core.intoReadAhead = !direct;
        // Must be set before the socket call, because the completion may run on another thread and
        // moves it out.
        core.receiveKeepAlive = core_;
        Core* raw = &core;
        core.socket->ReceiveAsync(direct ? buffer : std::span<std::uint8_t>(core.readAhead),
                                  Platform::SocketFlags::Partial,
                                  [raw](std::exception_ptr error, std::int32_t bytes) {
                                      raw->OnReceived(std::move(error), bytes);
                                  });
    } catch (...) {
        // Nothing was started: the result is left without a callback to run.
        core.receiveKeepAlive.reset();
        core.target = {};
        // Replaces the caller's callback and state, so the failure is reported once, by the
        // exception. The flag is cleared last, when the shared result is ready for reuse.
        result->Start(nullptr, std::any());
        core.receiving.store(false);
        throw;
    }
    return result;
}

int SocketConnection::EndReceive(const std::shared_ptr<AsyncResult>& result) {
    if (!result)
        throw Platform::ArgumentNullException("result");
    // Compares identity only. Every receive shares this object, so a result kept from an earlier
    // receive passes too and would show the newer one's count.
    if (result != core_->receiveResult)
        throw Platform::ArgumentException("The result does not belong to a receive of this connection",
                                          "result");
    result->WaitAndRethrow();
    return core_->receiveResult->Count;
}

// Works like BeginReceive without a buffer of its own: the socket reads straight from the caller's
// bytes, which must stay unchanged until completion. Sends and receives have separate flags and
// results, so one of each may be in flight.
std::shared_ptr<AsyncResult> SocketConnection::BeginSend(std::span<const std::uint8_t> buffer,
                                                         AsyncResult::Callback callback, std::any state) {
    Core& core = *core_;
    if (core.closed.load())
        throw Platform::ObjectDisposedException("Socket");
    if (core.sending.exchange(true))
        throw Platform::InvalidOperationException("A send is already in progress on this connection");
    auto result = core.sendResult;
    result->Start(std::move(callback), std::move(state));
    try {
        core.sendKeepAlive = core_;
        Core* raw = &core;
        core.socket->SendAsync(buffer, [raw](std::exception_ptr error, std::int32_t bytes) {
            raw->OnSent(std::move(error), bytes);
        });
    } catch (...) {
        core.sendKeepAlive.reset();
        result->Start(nullptr, std::any());
        core.sending.store(false);
        throw;
    }
    return result;
}

int SocketConnection::EndSend(const std::shared_ptr<AsyncResult>& result) {
    if (!result)
        throw Platform::ArgumentNullException("result");
    if (result != core_->sendResult)
        throw Platform::ArgumentException("The result does not belong to a send of this connection",
                                          "result");
    result->WaitAndRethrow();
    return core_->sendResult->Count;
}

// Read when a dial starts, so a call made after that affects only a later connect.
void SocketConnection::SetLocalAddress(const IPAddress& address) {
    std::lock_guard lock(core_->mutex);
    core_->localAddress = address;
}

// Marks the connection disposed under the lock, so that a connect or lookup finishing later sees
// it and fails instead of installing a new socket. The closed flag turns away new receives and
// sends without taking the mutex.
void SocketConnection::Dispose() {
    std::shared_ptr<asio::ip::tcp::resolver> resolver;
    {
        std::lock_guard lock(core_->mutex);
        core_->disposed = true;
        core_->closed.store(true);
        resolver = std::move(core_->resolver);
        if (core_->dialling) {
            // Fails the pending connect (operation aborted).
            asio::error_code ignored;
            core_->dialling->close(ignored);
        }
        // Under the lock: a connect ending now swaps the socket.
        core_->socket->Dispose();
    }
    // The local reference keeps the resolver valid here even if Resolved finishes meanwhile; it is
    // null when no lookup was pending.
    if (resolver)
        resolver->cancel();
}

// Reads both positions without a lock, so call it only while no receive is in flight. With
// readBegin = 4 and readEnd = 1000 it gives 996.
std::size_t SocketConnection::ReadAheadPending() const {
    return core_->readEnd - core_->readBegin;
}

} // namespace Kelvane::Client::Connections
