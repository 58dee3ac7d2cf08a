// The platform's UDP endpoint: the DHT and local peer discovery listeners bind
// a local port with it, receive datagrams through MessageReceived and send
// datagrams to any endpoint.
//
// Every client made for the same local endpoint text ("0.0.0.0:6881") shares
// one socket, bound once by the first Start; the socket is closed when the last
// of its clients is disposed, and the endpoint may then be bound again. The
// address decides what is bound: the any-address, the broadcast address and a
// multicast group (224.0.0.0/4, which is also joined) bind the port on all
// interfaces; any other address binds that address only. A fixed port is
// bound with SO_REUSEADDR, so other programs may share it; port 0 is not.
//
// A started client receives every datagram of its socket: the handlers of
// MessageReceived (subscribed before or after Start alike) run on an I/O pool
// thread, one datagram at a time, and the
// bytes are valid only during the call. Once Dispose has returned, no handler
// of the client runs any more (Dispose waits for one running elsewhere), so a
// handler hands its datagram on to its loop and never waits for that loop.
#pragma once

#include "platform/Event.hpp"
#include "platform/IPEndPoint.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace Kelvane::Platform {

class UdpClient {
    struct State;
    struct SharedSocket;
    // First, so that MessageReceived can refer into it.
    std::shared_ptr<State> state_;

public:
    using MessageReceivedEvent = Event<std::span<const std::uint8_t>, const IPEndPoint&>;

    // Shares (or makes) the socket of the endpoint; binds nothing yet.
    explicit UdpClient(const IPEndPoint& localEndPoint);
    ~UdpClient(); // disposes
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // (datagram, sender).
    MessageReceivedEvent& MessageReceived;

    // Binds the socket when no client of the endpoint has yet, then delivers
    // its datagrams to this client. Bind and join failures throw
    // SocketException; ObjectDisposedException after Dispose.
    void Start();

    // Sends the bytes as one datagram; blocks until handed to the system.
    // Never fails to the caller: failures, and sending after Dispose, are
    // logged at Critical. An unbound socket sends from an ephemeral port.
    void Send(std::span<const std::uint8_t> datagram, const IPEndPoint& remote);

    // Idempotent; may be called from a MessageReceived handler (even the
    // client's destruction is safe there).
    void Dispose();

    const IPEndPoint& LocalEndPoint() const { return endPoint_; }
    // Where the shared socket is bound (the real port for port 0); none
    // before it is bound.
    std::optional<IPEndPoint> BoundEndPoint() const;

private:
    IPEndPoint endPoint_;
    std::string key_;
    std::shared_ptr<SharedSocket> socket_;
};

} // namespace Kelvane::Platform
