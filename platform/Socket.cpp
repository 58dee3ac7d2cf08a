/*
 * Runs TCP connects, sends and receives on the I/O pool and reports each result through a
 * callback, outside the socket's mutex. A transfer starts in SendAsync or ReceiveAsync, and
 * OnWritten or OnRead then starts further steps until the buffer is done, the stream ends or an
 * error comes. Handlers share the State and never hold the Socket itself. The blocking calls wrap
 * the asynchronous ones and wait on a promise, so they need a free pool thread to finish. A
 * transfer needs a connection first, from ConnectAsync or FromStreamSocket.
 */
#include "platform/Socket.hpp"

#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"
#include "platform/SocketError.hpp"

#include <asio/post.hpp>

#include <future>
#include <limits>
#include <mutex>

namespace Kelvane::Platform {

// Everything an outstanding operation needs, kept alive by its handler, so a
// Socket may be destroyed while its operations are still being cancelled.
//
// The mutex serialises every call on the asio socket (open, the start of each
// read or write step, close): asio's socket object is not safe for concurrent
// calls, and a send and a receive may be started from different threads.
// Holding it while starting an operation is safe because asio never runs a
// completion handler from inside the call that starts it.
struct Socket::State {
    // Binds the socket to the pool's context without opening it. The first State made may also
    // start the pool.
    explicit State(Kelvane::Platform::AddressFamily addressFamily)
        : socket(IoPool::Instance().Context()), family(addressFamily) {}

    std::mutex mutex;
    asio::ip::tcp::socket socket;
    Kelvane::Platform::AddressFamily family;
    // The last peer address learnt, kept because a closed socket can no longer be asked for it.
    std::optional<IPEndPoint> remote;
    // This class's own record, not the system's: the end of the stream or a failed transfer leaves
    // it set.
    bool connected = false;
    // Never cleared once set, unlike the closed state that Close leaves, from which ConnectAsync
    // can start again.
    bool disposed = false;
    // The stream has ended or failed: no read brings anything any more, and
    // asio's reactor would not wake a read that waits after the end.
    bool readEnded = false;

    // One step of a send (writes what is left, then starts the next step) and
    // of a receive. Called with the mutex held.
    static void WriteSome(std::shared_ptr<State> state, std::span<const std::uint8_t> buffer,
                          std::size_t done, TransferCallback callback);
    // done counts the bytes already in the buffer. With partial set, the first successful read
    // ends the receive.
    static void ReadSome(std::shared_ptr<State> state, std::span<std::uint8_t> buffer, std::size_t done,
                         bool partial, TransferCallback callback);
    // total includes the step just finished and counts from the start of the buffer, not from the
    // start of the step.
    static void OnWritten(std::shared_ptr<State> state, std::span<const std::uint8_t> buffer,
                          std::size_t total, const asio::error_code& error, TransferCallback callback);
    static void OnRead(std::shared_ptr<State> state, std::span<std::uint8_t> buffer, std::size_t total,
                       bool partial, const asio::error_code& error, TransferCallback callback);
};

namespace {

const char* const TypeName = "Socket";

// Call this with the mutex released: a callback may use the same socket again, and std::mutex is
// not recursive. An empty callback is skipped, and an exception is logged so that it does not
// reach the pool's loop.
template <typename Callback, typename... Args>
void Invoke(const Callback& callback, Args&&... args) noexcept {
    try {
        if (callback)
            callback(std::forward<Args>(args)...);
    } catch (...) {
        LogCurrentFailure("Socket callback exception: ");
    }
}

// Failures found before any I/O still reach the callback from a pool thread,
// never from inside the Async call.
template <typename Callback, typename... Args> void PostCallback(Callback callback, Args... args) {
    // post never runs the handler inline, which matters because the callers here still hold the
    // mutex.
    asio::post(IoPool::Instance().Context(),
               [callback = std::move(callback), ... args = std::move(args)]() mutable {
                   Invoke(callback, std::move(args)...);
               });
}

std::exception_ptr NotConnected() {
    return std::make_exception_ptr(SocketException(make_error_code(SocketError::NotConnected)));
}

Kelvane::Platform::AddressFamily FamilyOf(const asio::ip::address& address) {
    return address.is_v6() && !address.to_v6().is_v4_mapped() ? AddressFamily::InterNetworkV6
                                                              : AddressFamily::InterNetwork;
}

// Callbacks report the count as a signed 32-bit number, so a buffer of 2147483648 bytes or more
// could not be reported and is refused before any I/O.
std::int32_t CheckedSize(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ArgumentOutOfRangeException("buffer");
    return static_cast<std::int32_t>(size);
}

} // namespace

// The bytes are not copied: the caller must keep the buffer alive and unchanged until the callback
// runs.
void Socket::State::WriteSome(std::shared_ptr<State> state, std::span<const std::uint8_t> buffer,
                              std::size_t done, TransferCallback callback) {
    // Taken before the call, because the handler below moves the state pointer away.
    auto& socket = state->socket;
    const auto rest = buffer.subspan(done);
    socket.async_write_some(asio::buffer(rest.data(), rest.size()),
                            [state = std::move(state), buffer, done, callback = std::move(callback)](
                                const asio::error_code& error, std::size_t written) mutable {
                                OnWritten(std::move(state), buffer, done + written, error,
                                          std::move(callback));
                            });
}

// A 10-byte send of which 4 bytes go out first arrives here with total 4, so the next step starts
// at offset 4 with 6 bytes left. When those are written, total is 10 and the callback gets 10.
void Socket::State::OnWritten(std::shared_ptr<State> state, std::span<const std::uint8_t> buffer,
                              std::size_t total, const asio::error_code& error, TransferCallback callback) {
    std::exception_ptr failure;
    {
        // Stays held while WriteSome starts the next step, and is released before the callback is
        // invoked.
        std::lock_guard lock(state->mutex);
        // Tested first because disposing closes the socket, and asio would then report only an
        // aborted operation. Even a send whose last byte went out is reported as disposed if
        // Dispose got in before this handler.
        if (state->disposed)
            failure = std::make_exception_ptr(ObjectDisposedException(TypeName));
        else if (error)
            failure = std::make_exception_ptr(SocketException(ToSystemError(error)));
        else if (total < buffer.size() && !state->socket.is_open())
            failure = std::make_exception_ptr(SocketException(ToSystemError(asio::error::operation_aborted)));
        else if (total < buffer.size())
            return WriteSome(std::move(state), buffer, total, std::move(callback));
    }
    // A failed send reports 0 bytes even if earlier steps wrote some, so the caller can't tell
    // from the count how much the peer may have received.
    Invoke(callback, failure, failure ? 0 : static_cast<std::int32_t>(total));
}

// As with a send, the buffer belongs to the caller and must outlive the whole receive, not just
// one step.
void Socket::State::ReadSome(std::shared_ptr<State> state, std::span<std::uint8_t> buffer, std::size_t done,
                             bool partial, TransferCallback callback) {
    auto& socket = state->socket;
    const auto rest = buffer.subspan(done);
    socket.async_read_some(asio::buffer(rest.data(), rest.size()),
                           [state = std::move(state), buffer, done, partial, callback = std::move(callback)](
                               const asio::error_code& error, std::size_t read) mutable {
                               OnRead(std::move(state), buffer, done + read, partial, error,
                                      std::move(callback));
                           });
}

// Without partial, an 8-byte receive that gets 5 bytes reads on at offset 5. If the stream then
// ends, the result is 5; if the read fails instead, it is 0. The callback's exception is null in
// each case, so callers must look at the count.
void Socket::State::OnRead(std::shared_ptr<State> state, std::span<std::uint8_t> buffer, std::size_t total,
                           bool partial, const asio::error_code& error, TransferCallback callback) {
    std::int32_t result = static_cast<std::int32_t>(total);
    {
        std::lock_guard lock(state->mutex);
        if (error) {
            // At the end of the stream what arrived before is the result; a
            // failed read looks like the end of the stream.
            if (error != asio::error::eof)
                result = 0;
            state->readEnded = true;
        } else if (!partial && total < buffer.size()) {
            // The socket may have been closed between two steps. That counts as a failed read, so
            // the bytes gathered so far are not reported.
            if (state->disposed || !state->socket.is_open())
                result = 0;
            else
                return ReadSome(std::move(state), buffer, total, partial, std::move(callback));
        }
    }
    Invoke(callback, std::exception_ptr(), result);
}

Socket::Socket(Kelvane::Platform::AddressFamily addressFamily, Kelvane::Platform::SocketType socketType,
               Kelvane::Platform::ProtocolType protocolType)
    : socketType_(socketType), protocolType_(protocolType), state_(std::make_shared<State>(addressFamily)) {}

// Does not wait for outstanding operations: their handlers hold the State and still call back
// later.
Socket::~Socket() {
    Dispose();
}

// Takes over an accepted connection. The result is never null: when a step fails, the caller gets
// a Socket whose Connected is false, so that must be checked.
std::unique_ptr<Socket> Socket::FromStreamSocket(asio::ip::tcp::socket accepted) {
    auto result =
        std::make_unique<Socket>(AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
    State& state = *result->state_;
    std::lock_guard lock(state.mutex);
    if (!accepted.is_open())
        return result;
    asio::error_code error;
    auto& poolContext = IoPool::Instance().Context();
    // A socket already on the pool's context can simply be moved. Moving keeps a socket on its own
    // context, so one from elsewhere has to give up its native handle instead.
    if (&asio::query(accepted.get_executor(), asio::execution::context) == &poolContext) {
        state.socket = std::move(accepted);
    } else {
        // Accepted on another context: its completions belong on the pool.
        const auto endpoint = accepted.local_endpoint(error);
        // The endpoint has to be read before release, which leaves the accepted object without a
        // handle; assign needs its protocol, IPv4 or IPv6.
        if (error)
            return result;
        const auto native = accepted.release(error);
        if (error)
            return result;
        state.socket.assign(endpoint.protocol(), native, error);
        if (error)
            return result;
    }
    // This fails if the peer has already gone, and the socket then stays unconnected.
    const auto remote = state.socket.remote_endpoint(error);
    if (error)
        return result;
    // Called only for its error: a socket with no readable local address is not marked connected
    // below.
    state.socket.local_endpoint(error);
    state.remote = IPEndPoint::FromAsio(remote);
    // Replaces the InterNetwork given at construction with the peer's real family.
    state.family = FamilyOf(remote.address());
    state.connected = !error;
    return result;
}

Kelvane::Platform::AddressFamily Socket::AddressFamily() const {
    std::lock_guard lock(state_->mutex);
    return state_->family;
}

bool Socket::Connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->connected;
}

bool Socket::Disposed() const {
    std::lock_guard lock(state_->mutex);
    return state_->disposed;
}

// Refreshes the stored address while the socket is open. If the query fails or the socket is
// closed, the last known address is returned.
std::optional<IPEndPoint> Socket::RemoteEndPoint() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->remote)
        return std::nullopt;
    asio::error_code error;
    if (state_->socket.is_open()) {
        const auto remote = state_->socket.remote_endpoint(error);
        if (!error)
            state_->remote = IPEndPoint::FromAsio(remote);
    }
    return state_->remote;
}

// Nothing is remembered here, so after Close or Dispose the result is empty.
std::optional<IPEndPoint> Socket::LocalEndPoint() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->socket.is_open())
        return std::nullopt;
    asio::error_code error;
    const auto local = state_->socket.local_endpoint(error);
    if (error)
        return std::nullopt;
    return IPEndPoint::FromAsio(local);
}

// A port out of range or a disposed socket throws straight to the caller and the callback never
// runs. Other failures arrive through the callback.
void Socket::ConnectAsync(const IPEndPoint& endpoint, ConnectCallback callback) {
    // Converted before the lock and before any change, so a bad port leaves an existing connection
    // as it was.
    const auto target = endpoint.ToTcpEndpoint();
    std::lock_guard lock(state_->mutex);
    if (state_->disposed)
        throw ObjectDisposedException(TypeName);
    asio::error_code error;
    // An open socket is dropped first, which cancels what was pending on it; open below would
    // otherwise fail as already open.
    if (state_->socket.is_open())
        state_->socket.close(error);
    state_->connected = false;
    state_->readEnded = false;
    // Opened with the target's protocol, so one Socket can connect to an IPv4 peer and later to an
    // IPv6 one.
    state_->socket.open(target.protocol(), error);
    if (error) {
        PostCallback(std::move(callback), std::make_exception_ptr(SocketException(ToSystemError(error))));
        return;
    }
    state_->family = FamilyOf(target.address());
    // The handler captures the State and not this, since the Socket may be gone when the connect
    // completes.
    state_->socket.async_connect(
        target, [state = state_, callback = std::move(callback)](const asio::error_code& result) {
            std::exception_ptr failure;
            {
                std::lock_guard lock(state->mutex);
                if (state->disposed)
                    failure = std::make_exception_ptr(ObjectDisposedException(TypeName));
                else if (result)
                    failure = std::make_exception_ptr(SocketException(ToSystemError(result)));
                else
                    state->connected = true;
            }
            Invoke(callback, failure);
        });
}

// An oversized buffer or a disposed socket throws here; a socket that is not connected is reported
// through the callback. Success means the system took the whole buffer, not that the peer has read
// it.
void Socket::SendAsync(std::span<const std::uint8_t> buffer, TransferCallback callback) {
    const std::int32_t size = CheckedSize(buffer.size());
    std::lock_guard lock(state_->mutex);
    if (state_->disposed)
        throw ObjectDisposedException(TypeName);
    if (!state_->connected)
        return PostCallback(std::move(callback), NotConnected(), std::int32_t{0});
    // Nothing to write, so the send completes with 0 and no error.
    if (size == 0)
        return PostCallback(std::move(callback), std::exception_ptr(), std::int32_t{0});
    State::WriteSome(state_, buffer, 0, std::move(callback));
}

void Socket::ReceiveAsync(std::span<std::uint8_t> buffer, SocketFlags flags, TransferCallback callback) {
    // Only the range check matters here; the returned size is not needed.
    CheckedSize(buffer.size());
    std::lock_guard lock(state_->mutex);
    if (state_->disposed)
        throw ObjectDisposedException(TypeName);
    if (!state_->connected)
        return PostCallback(std::move(callback), NotConnected(), std::int32_t{0});
    // A zero result can therefore mean an empty buffer as well as an ended stream.
    if (buffer.empty() || state_->readEnded)
        return PostCallback(std::move(callback), std::exception_ptr(), std::int32_t{0});
    // Without the Partial flag the receive goes on until the buffer is full or the stream ends or
    // fails.
    State::ReadSome(state_, buffer, 0, HasFlag(flags, SocketFlags::Partial), std::move(callback));
}

// Blocks until the callback has run on the pool. On the only pool thread it would wait for itself
// forever.
void Socket::Connect(const IPEndPoint& endpoint) {
    // Shared with the callback, so the promise lives until the pool thread has finished setting
    // it.
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    ConnectAsync(endpoint, [promise](std::exception_ptr error) {
        if (error)
            promise->set_exception(error);
        else
            promise->set_value();
    });
    // Rethrows on the calling thread whatever exception the callback was given.
    future.get();
}

namespace {

// Turns one callback into one promise result. A promise can be set only once, so each transfer
// needs a new one.
Socket::TransferCallback Fulfil(const std::shared_ptr<std::promise<std::int32_t>>& promise) {
    return [promise](std::exception_ptr error, std::int32_t bytes) {
        if (error)
            promise->set_exception(error);
        else
            promise->set_value(bytes);
    };
}

} // namespace

// The wait also keeps the caller's buffer valid for the whole send.
std::int32_t Socket::Send(std::span<const std::uint8_t> buffer) {
    auto promise = std::make_shared<std::promise<std::int32_t>>();
    auto future = promise->get_future();
    SendAsync(buffer, Fulfil(promise));
    return future.get();
}

// A failed read does not throw here; it returns 0, like the end of the stream. A socket that is
// disposed or not connected does throw.
std::int32_t Socket::Receive(std::span<std::uint8_t> buffer, SocketFlags flags) {
    auto promise = std::make_shared<std::promise<std::int32_t>>();
    auto future = promise->get_future();
    ReceiveAsync(buffer, flags, Fulfil(promise));
    return future.get();
}

// Cancels pending operations but leaves the Socket usable: ConnectAsync opens it again.
void Socket::Close() {
    std::lock_guard lock(state_->mutex);
    state_->connected = false;
    asio::error_code ignored;
    state_->socket.close(ignored);
}

// Ends the Socket for good. A pending connect or send then completes with ObjectDisposedException,
// and a cancelled receive with 0 bytes. A second call does nothing.
void Socket::Dispose() {
    std::lock_guard lock(state_->mutex);
    if (state_->disposed)
        return;
    state_->disposed = true;
    state_->connected = false;
    // The overload taking an error code does not throw on a failed close, which matters because
    // the destructor runs this.
    asio::error_code ignored;
    state_->socket.close(ignored);
}

} // namespace Kelvane::Platform
