#include "engine/client/connections/SocketListener.hpp"

#include "engine/client/connections/IPV4Connection.hpp"
#include "engine/client/connections/IPV6Connection.hpp"
#include "engine/client/peers/Peer.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"
#include "platform/Socket.hpp"
#include "platform/SocketError.hpp"

#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <string>

namespace Kelvane::Client::Connections {

namespace {

// Running out of descriptors or buffers passes; accepting again at once would
// spin, so the acceptor waits this long first.
constexpr std::chrono::milliseconds ResourceBackoff{100};

bool IsResourceShortage(const asio::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error.value() == ENFILE;
}

// The peer's address as the engine dials peers: IPv4 (also when it reached a
// dual-stack socket as ::ffff:a.b.c.d) as "tcp://", IPv6 as "ipv6://".
std::string PeerAddress(const asio::ip::tcp::endpoint& remote) {
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string port = std::to_string(remote.port());
    if (address.is_v4())
        return "tcp://" + address.to_string() + ":" + port;
    return "ipv6://[" + address.to_string() + "]:" + port;
}

} // namespace

struct SocketListener::Acceptor : std::enable_shared_from_this<Acceptor> {
    Acceptor()
        : acceptor(Platform::IoPool::Instance().Context()), backoff(Platform::IoPool::Instance().Context()) {}

    // asio's acceptor and timer are not safe for concurrent calls: every call
    // on them (start of an accept, close) is made under this lock. asio never
    // completes an operation inside the call that starts it.
    std::mutex mutex;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer backoff;
    bool closed = false;
    std::weak_ptr<SocketListener> owner;

    void AcceptNext() {
        std::lock_guard lock(mutex);
        if (closed)
            return;
        acceptor.async_accept(
            Platform::IoPool::Instance().Context(),
            [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
                self->OnAccept(error, std::move(socket));
            });
    }

    void OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket) noexcept {
        if (error == asio::error::operation_aborted)
            return;
        if (error && IsResourceShortage(error)) {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            backoff.expires_after(ResourceBackoff);
            backoff.async_wait([self = shared_from_this()](const asio::error_code& waited) {
                if (!waited)
                    self->AcceptNext();
            });
            return;
        }
        // Keep accepting while this one is handed over.
        try {
            AcceptNext();
        } catch (...) {
            Platform::LogCurrentFailure("SocketListener Exception: ");
        }
        if (error)
            return; // a connection that failed before we got it (reset, aborted)
        auto listener = owner.lock();
        if (!listener)
            return; // the socket closes as it goes
        listener->Accepted(shared_from_this(), std::move(socket));
    }

    void Close() {
        std::lock_guard lock(mutex);
        closed = true;
        asio::error_code ignored;
        backoff.cancel();
        acceptor.close(ignored);
    }
};

SocketListener::SocketListener(Platform::IPEndPoint endpoint) : PeerListener(std::move(endpoint)) {}

SocketListener::~SocketListener() {
    std::shared_ptr<Acceptor> acceptor;
    {
        std::lock_guard lock(acceptorMutex_);
        acceptor = std::move(acceptor_);
    }
    if (acceptor)
        acceptor->Close();
}

void SocketListener::Start() {
    auto self = weak_from_this();
    if (self.expired())
        throw Platform::InvalidOperationException("A SocketListener must be owned by a std::shared_ptr");

    auto endpoint = EndPoint();
    const auto bindTo = endpoint.ToTcpEndpoint();
    auto acceptor = std::make_shared<Acceptor>();
    acceptor->owner = self;

    asio::error_code error;
    {
        std::lock_guard lock(acceptor->mutex);
        auto& socket = acceptor->acceptor;
        socket.open(bindTo.protocol(), error);
        if (!error && bindTo.address().is_v6())
            socket.set_option(asio::ip::v6_only(false), error);
        if (!error)
            socket.set_option(asio::socket_base::reuse_address(true), error);
        if (!error)
            socket.bind(bindTo, error);
        if (!error)
            socket.listen(asio::socket_base::max_listen_connections, error);
        if (!error && endpoint.Port == 0) {
            const auto bound = socket.local_endpoint(error);
            if (!error)
                endpoint.Port = bound.port();
        }
        if (error) {
            asio::error_code ignored;
            socket.close(ignored);
        }
    }

    // Whatever ran before is replaced (or, on failure, ends).
    std::shared_ptr<Acceptor> previous;
    {
        std::lock_guard lock(acceptorMutex_);
        previous = std::move(acceptor_);
        if (!error)
            acceptor_ = acceptor;
    }
    if (previous)
        previous->Close();

    if (error == asio::error::address_in_use) {
        SetStatus(ListenerStatus::PortNotFree);
        return;
    }
    if (error)
        throw Platform::SocketException(Platform::ToSystemError(error));

    ChangeEndpoint(endpoint);
    SetStatus(ListenerStatus::Listening);
    acceptor->AcceptNext();
}

void SocketListener::Stop() {
    std::shared_ptr<Acceptor> acceptor;
    {
        std::lock_guard lock(acceptorMutex_);
        acceptor = std::move(acceptor_);
    }
    if (acceptor)
        acceptor->Close();
    SetStatus(ListenerStatus::NotListening);
}

void SocketListener::Accepted(const std::shared_ptr<Acceptor>& acceptor, asio::ip::tcp::socket socket) {
    {
        std::lock_guard lock(acceptorMutex_);
        if (acceptor_ != acceptor)
            return; // stopped or restarted meanwhile: the socket closes as it goes
    }
    std::shared_ptr<IConnection> connection;
    try {
        asio::error_code error;
        const auto remote = socket.remote_endpoint(error);
        if (error)
            return; // the peer is gone already
        // Small messages (requests, haves) go out at once; bulk data fills
        // segments anyway.
        socket.set_option(asio::ip::tcp::no_delay(true), error);

        auto wrapped = Platform::Socket::FromStreamSocket(std::move(socket));
        if (!wrapped->Connected())
            return;
        const bool v4 = wrapped->AddressFamily() == Platform::AddressFamily::InterNetwork;
        if (v4)
            connection = std::make_shared<IPV4Connection>(std::move(wrapped), true);
        else
            connection = std::make_shared<IPV6Connection>(std::move(wrapped), true);
        auto peer = std::make_shared<Kelvane::Client::Peer>(
            std::string(), Platform::Uri::Parse(PeerAddress(remote)), Encryption::EncryptionTypes::All);
        RaiseConnectionReceived(std::move(peer), connection, nullptr);
    } catch (...) {
        // The connection is dropped, never the listener; nothing may leave an
        // I/O handler.
        if (connection)
            connection->Dispose();
        Platform::LogCurrentFailure("SocketListener Exception: ");
    }
}

} // namespace Kelvane::Client::Connections
