// The platform's TCP socket, used the way the classic socket API is: the
// engine's peer connections connect, send and receive through it, and the
// peer listener wraps each accepted connection in one (FromStreamSocket).
//
// Every operation comes in two forms: a blocking call, and an Async form that
// returns at once and calls its callback once, on an I/O pool thread, when the
// operation ends (never from inside the Async call itself). The connections
// build their begin/end operations over the Async forms.
//
// Failures: a disposed socket makes the Async forms throw
// ObjectDisposedException("Socket") at once. Everything else reaches the
// callback: sending or receiving while not connected is a SocketException
// with SocketError::NotConnected (10057); connect and send failures carry the
// operating system's error code (std::system_category, so it compares with
// std::errc); a failed receive reports 0 bytes, which the caller takes for
// the end of the stream.
//
// One send and one receive may be outstanding at the same time; never two of
// the same kind. The buffers must stay alive until the callback has run.
#pragma once

#include "platform/AddressFamily.hpp"
#include "platform/IPEndPoint.hpp"
#include "platform/ProtocolType.hpp"
#include "platform/SocketFlags.hpp"
#include "platform/SocketType.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace Kelvane::Platform {

class Socket {
public:
    // error is null on success.
    using ConnectCallback = std::function<void(std::exception_ptr error)>;
    using TransferCallback = std::function<void(std::exception_ptr error, std::int32_t bytes)>;

    // An unconnected socket for an outgoing connection.
    Socket(Kelvane::Platform::AddressFamily addressFamily, Kelvane::Platform::SocketType socketType,
           Kelvane::Platform::ProtocolType protocolType);
    ~Socket(); // disposes
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Wraps a connection accepted by a listener. Connected when both of its
    // addresses are known; the remote endpoint is recorded.
    static std::unique_ptr<Socket> FromStreamSocket(asio::ip::tcp::socket accepted);

    Kelvane::Platform::SocketType SocketType() const { return socketType_; }
    Kelvane::Platform::ProtocolType ProtocolType() const { return protocolType_; }
    Kelvane::Platform::AddressFamily AddressFamily() const;
    bool Connected() const;
    bool Disposed() const;

    // The peer's endpoint, as the socket reports it now; none for a socket
    // made for an outgoing connection.
    std::optional<IPEndPoint> RemoteEndPoint() const;
    // The local endpoint while the socket is open.
    std::optional<IPEndPoint> LocalEndPoint() const;

    void ConnectAsync(const IPEndPoint& endpoint, ConnectCallback callback);
    // Writes the whole buffer; reports its size.
    void SendAsync(std::span<const std::uint8_t> buffer, TransferCallback callback);
    // Without Partial: completes when the buffer is full or the stream ended
    // (fewer bytes). With Partial: as soon as some bytes arrived.
    void ReceiveAsync(std::span<std::uint8_t> buffer, SocketFlags flags, TransferCallback callback);

    // Blocking forms: the same operations, failures thrown. Not for pool threads.
    void Connect(const IPEndPoint& endpoint);
    std::int32_t Send(std::span<const std::uint8_t> buffer);
    std::int32_t Receive(std::span<std::uint8_t> buffer, SocketFlags flags = SocketFlags::None);

    // Ends the connection; outstanding operations complete with their failure.
    void Close();
    // Close, and every later operation is refused. Idempotent.
    void Dispose();

private:
    struct State;

    Kelvane::Platform::SocketType socketType_;
    Kelvane::Platform::ProtocolType protocolType_;
    std::shared_ptr<State> state_;
};

} // namespace Kelvane::Platform
