// The byte transport under one peer. Network I/O, the encryption handshake and
// the message framing talk to a peer only through this interface; the socket
// transports (IPV4Connection, IPV6Connection) and the web seed (HttpConnection)
// implement it, and ConnectionRegistry makes one from a peer's URI.
//
// Operations follow the begin/end style: a Begin operation starts the work and
// returns its AsyncResult; the callback runs once, on an I/O pool thread (or at
// once, inside Begin, for work that needs no waiting: bytes already read
// ahead); the End operation, given that result, gives the outcome and
// rethrows the failure. At most one receive and one send are in flight per
// connection, and the caller keeps the buffer alive until the callback has
// run. A transport may hand out the same result object for every operation of
// one direction: call End for an operation before beginning the next one of
// its direction, and keep no result beyond that.
//
// Dispose may be called from any thread, also while operations are in flight:
// they then complete with a failure. It is idempotent. Completions never touch
// peer or torrent state themselves: their owners post to the engine loop.
#pragma once

#include "engine/client/connections/AsyncResult.hpp"
#include "platform/IPEndPoint.hpp"
#include "platform/Uri.hpp"

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Kelvane::Client::Connections {

class IConnection {
public:
    virtual ~IConnection() = default;

    // The remote address's 4 IPv4 bytes (4 zero bytes for IPv6 and web seeds),
    // the input of the allowed-fast set.
    virtual std::vector<std::uint8_t> AddressBytes() const = 0;
    // Whether the engine may dial this peer again after the connection ends:
    // outgoing socket connections only.
    virtual bool CanReconnect() const = 0;
    // The remote side opened the connection.
    virtual bool IsIncoming() const = 0;
    // The remote endpoint; none for web seeds.
    virtual std::optional<Platform::IPEndPoint> EndPoint() const = 0;

    virtual std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback callback, std::any state) = 0;
    virtual void EndConnect(const std::shared_ptr<AsyncResult>& result) = 0;
    // One read of at most buffer.size() bytes.
    virtual std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer,
                                                      AsyncResult::Callback callback, std::any state) = 0;
    // Bytes read; 0 means the remote side closed.
    virtual int EndReceive(const std::shared_ptr<AsyncResult>& result) = 0;
    virtual std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                                   AsyncResult::Callback callback, std::any state) = 0;
    virtual int EndSend(const std::shared_ptr<AsyncResult>& result) = 0;

    // The address the connection was made from; none for accepted connections.
    virtual const std::optional<Platform::Uri>& Uri() const = 0;

    // The local address an outgoing socket binds to before it dials (any
    // port), so that the peer sees the address the engine listens on; set
    // before BeginConnect. Transports that dial no socket of their own (web
    // seeds) ignore it.
    virtual void SetLocalAddress(const Platform::IPAddress& address) { (void)address; }

    // Closes the transport.
    virtual void Dispose() = 0;

protected:
    IConnection() = default;
    IConnection(const IConnection&) = delete;
    IConnection& operator=(const IConnection&) = delete;
};

} // namespace Kelvane::Client::Connections
