// The DHT's UDP endpoint: it binds the engine's address and port for UDP,
// hands every datagram to MessageReceived (on an I/O pool thread, the bytes
// valid during the call only) and sends datagrams for the message loop.
//
// Stop releases the socket and reads NotListening, so a later Start binds
// again. A bind failure reads PortNotFree.
#pragma once

#include "engine/client/connections/Listener.hpp"
#include "platform/Event.hpp"

#include <memory>
#include <mutex>
#include <span>

namespace Kelvane::Platform {
class UdpClient;
}

namespace Kelvane::Dht {

class DhtListener : public Client::Connections::Listener {
public:
    explicit DhtListener(Platform::IPEndPoint endpoint);
    ~DhtListener() override;

    // (datagram, sender)
    Platform::Event<std::span<const std::uint8_t>, const Platform::IPEndPoint&> MessageReceived;

    void Start() override;
    void Stop() override;

    // Nothing goes to the any-address or to port 0; a failure is logged, not
    // raised. Virtual so tests can watch what the DHT sends.
    virtual void Send(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& destination);

private:
    std::mutex mutex_;
    std::shared_ptr<Platform::UdpClient> client_;
};

} // namespace Kelvane::Dht
