// The TCP transport under a peer: IConnection over the platform Socket. The
// IPv4 and IPv6 connections are this class with their own construction
// rules; everything they do on the wire is here.
//
// Two things make it fit the block data path:
//  - a read-ahead buffer: a small receive (a length prefix, a message header)
//    reads whatever the socket has, up to ReadAheadSize, and later receives are
//    served from it at once, in the calling thread, with no socket call. A
//    receive of ReadAheadSize or more with nothing read ahead goes straight
//    into the caller's buffer. Only bytes a caller asked for ever leave it, in
//    stream order, so the layers above (encryption, framing) see the stream
//    exactly as sent.
//  - one reusable result per direction: each receive or send hands back the
//    same AsyncResult object, rearmed, so a socket call allocates nothing here.
//    Callers therefore call End with the result of the operation just
//    completed, before beginning the next one of that direction.
//
// A peer given by host name is resolved when it is dialled, on the I/O pool,
// never on the thread that made the connection (the engine loop). Sockets
// carry TCP_NODELAY: requests and haves leave at once, not behind Nagle.
#pragma once

#include "engine/client/connections/IConnection.hpp"
#include "platform/AddressFamily.hpp"
#include "platform/Socket.hpp"

#include <memory>
#include <optional>
#include <string>

namespace Kelvane::Client::Connections {

class SocketConnection : public IConnection {
public:
    static constexpr std::size_t ReadAheadSize = 32768;

    ~SocketConnection() override;

    // IPv4 (or IPv4-mapped): the 4 address bytes; otherwise 4 zero bytes.
    std::vector<std::uint8_t> AddressBytes() const override;
    bool CanReconnect() const override { return !isIncoming_; }
    bool IsIncoming() const override { return isIncoming_; }
    // None while a host name has not been resolved yet.
    std::optional<Platform::IPEndPoint> EndPoint() const override;

    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback callback, std::any state) override;
    void EndConnect(const std::shared_ptr<AsyncResult>& result) override;
    // A disposed connection throws ObjectDisposedException "Socket"; a second
    // receive (or send) while one is in flight, InvalidOperationException.
    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer, AsyncResult::Callback callback,
                                              std::any state) override;
    int EndReceive(const std::shared_ptr<AsyncResult>& result) override;
    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                           AsyncResult::Callback callback, std::any state) override;
    int EndSend(const std::shared_ptr<AsyncResult>& result) override;

    const std::optional<Platform::Uri>& Uri() const override { return uri_; }
    // An address of another family than the peer's is not bound to.
    void SetLocalAddress(const Platform::IPAddress& address) override;
    void Dispose() override;

    // Bytes received from the socket but not handed out yet.
    std::size_t ReadAheadPending() const;

protected:
    // A new socket to dial endpoint; or, with no endpoint, hostToResolve (and
    // port) names a peer to look up at connect time in the given family; with
    // neither, the socket is an accepted one and its remote end is the peer.
    SocketConnection(std::unique_ptr<Platform::Socket> socket, bool isIncoming,
                     std::optional<Platform::IPEndPoint> endpoint, std::optional<Platform::Uri> uri,
                     Platform::AddressFamily family, std::string hostToResolve = {}, int port = 0);

private:
    struct Core;
    class TransferResult;

    std::shared_ptr<Core> core_;
    bool isIncoming_;
    std::optional<Platform::Uri> uri_;
};

} // namespace Kelvane::Client::Connections
