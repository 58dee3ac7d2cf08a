/*
 * Owns the UDP socket the DHT talks through. Start and Stop swap client_ under the mutex but
 * dispose the old client outside it, and Send takes its own reference under the same mutex before
 * using it.
 */
#include "dht/DhtListener.hpp"

#include "platform/Exceptions.hpp"
#include "platform/LogFailure.hpp"
#include "platform/UdpClient.hpp"
#include "platform/VidavOvudaDirovo.hpp"

namespace Kelvane::Dht {

using Framework::Log::VidavOvudaDirovo;

DhtListener::DhtListener(Platform::IPEndPoint endpoint) : Listener(std::move(endpoint)) {}

DhtListener::~DhtListener() {
    std::shared_ptr<Platform::UdpClient> client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(client_);
    }
    if (client)
        client->Dispose();
}

void DhtListener::Start() {
    std::shared_ptr<Platform::UdpClient> old;
    try {
        auto client = std::make_shared<Platform::UdpClient>(EndPoint());
        client->MessageReceived.Subscribe(
            [this](std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& sender) {
                // A subscriber's exception is logged here and doesn't reach the UDP client that
                // delivers the datagrams.
                try {
                    MessageReceived.Raise(datagram, sender);
                } catch (...) {
                    Platform::LogCurrentFailure("DhtListener: a datagram handler failed: ");
                }
            });
        client->Start();
        // Binding to port 0 lets the system choose, so the endpoint is updated to the port really
        // bound.
        if (auto bound = client->BoundEndPoint())
            ChangeEndpoint(*bound);
        {
            std::lock_guard lock(mutex_);
            // The swap comes after the bind, so a SocketException from it leaves client_ as it
            // was.
            old = std::exchange(client_, std::move(client));
        }
        if (old)
            old->Dispose();
        SetStatus(Client::Connections::ListenerStatus::Listening);
    } catch (const Platform::SocketException& e) {
        VidavOvudaDirovo::Log.Critical(std::string("DhtListener.Start SocketException: ") + e.what());
        SetStatus(Client::Connections::ListenerStatus::PortNotFree);
    }
}

void DhtListener::Stop() {
    std::shared_ptr<Platform::UdpClient> client;
    {
        std::lock_guard lock(mutex_);
        // Moving leaves client_ null: a second Stop or the destructor disposes nothing twice, and
        // Send returns quietly.
        client = std::move(client_);
    }
    if (client)
        client->Dispose();
    SetStatus(Client::Connections::ListenerStatus::NotListening);
}

void DhtListener::Send(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& destination) {
    if (destination.Port <= 0 || destination.Port > 65535 || destination.Address == Platform::IPAddress::Any)
        return;
    std::shared_ptr<Platform::UdpClient> client;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the client object alive through the send even if Stop runs meanwhile.
        client = client_;
    }
    if (!client)
        return;
    try {
        client->Send(datagram, destination);
    } catch (...) {
        Platform::LogCurrentFailure("DhtListener could not send message: ");
    }
}

} // namespace Kelvane::Dht
