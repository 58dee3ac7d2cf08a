#include "platform/UdpClient.hpp"

#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/SocketError.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Kelvane::Platform {

namespace {

using Framework::Log::VidavOvudaDirovo;

std::string Describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Binding a group or a broadcast address would only receive what is sent to
// that one address; these take the port on all interfaces instead.
bool BindsAllInterfaces(const IPAddress& address) {
    return address == IPAddress::Any || address == IPAddress::Broadcast || address.IsMulticast();
}

} // namespace

// One client's side: its handlers and whether datagrams may reach them.
struct UdpClient::State {
    std::mutex startMutex; // serialises Start
    std::mutex mutex;
    std::condition_variable idle;
    MessageReceivedEvent messageReceived;
    bool started = false;
    bool disposed = false;
    // The thread delivering a datagram to this client, if any; Dispose waits
    // for it unless it is the caller's own.
    std::optional<std::thread::id> delivering;

    void Deliver(std::span<const std::uint8_t> datagram, const IPEndPoint& sender) {
        {
            std::lock_guard lock(mutex);
            if (!started || disposed)
                return;
            delivering = std::this_thread::get_id();
        }
        try {
            messageReceived.Raise(datagram, sender);
        } catch (...) {
            VidavOvudaDirovo::Log.Critical("UdpClient.MessageReceived exception: " +
                                           Describe(std::current_exception()));
        }
        {
            std::lock_guard lock(mutex);
            delivering.reset();
        }
        idle.notify_all();
    }
};

// The socket of one local endpoint, shared by every client made for it.
//
// Its mutex serialises the calls on the asio socket (bind, the start of each
// receive, sends, close); no handler runs under it.
struct UdpClient::SharedSocket : std::enable_shared_from_this<SharedSocket> {
    SharedSocket() : socket(IoPool::Instance().Context()) {}

    std::mutex mutex;
    asio::ip::udp::socket socket;
    bool bound = false;
    std::vector<std::shared_ptr<State>> receivers;
    std::array<std::uint8_t, 65536> buffer{};
    asio::ip::udp::endpoint sender;

    // Guarded by the registry's mutex.
    int clients = 0;

    void Bind(const IPEndPoint& endPoint) {
        std::lock_guard lock(mutex);
        if (bound)
            return;
        asio::error_code error;
        // A socket that only sent so far was bound by the system to some
        // ephemeral port; it is made again for the real bind.
        if (socket.is_open())
            socket.close(error);
        const auto local = endPoint.ToUdpEndpoint();
        const asio::ip::address bindAddress =
            !BindsAllInterfaces(endPoint.Address)
                ? local.address()
                : (local.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::address(asio::ip::address_v6::any()));
        const auto fail = [&](const asio::error_code& cause) {
            asio::error_code ignored;
            socket.close(ignored);
            throw SocketException(ToSystemError(cause));
        };
        socket.open(local.protocol(), error);
        if (error)
            fail(error);
        // A known port (6771 of local peer discovery) may be shared with
        // other programs. An ephemeral one must not: with the option set, the
        // system may hand out a port that another such socket already holds.
        if (local.port() != 0) {
            socket.set_option(asio::socket_base::reuse_address(true), error);
            if (error)
                fail(error);
        }
        // Without it Linux refuses to send to 255.255.255.255.
        socket.set_option(asio::socket_base::broadcast(true), error);
        if (error)
            fail(error);
        socket.bind({bindAddress, local.port()}, error);
        if (error)
            fail(error);
        if (endPoint.Address.IsMulticast()) {
            socket.set_option(asio::ip::multicast::join_group(local.address()), error);
            if (error)
                fail(error);
        }
        bound = true;
        ReceiveNext();
    }

    // Called with the mutex held.
    void ReceiveNext() {
        socket.async_receive_from(
            asio::buffer(buffer), sender,
            [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                self->OnReceived(error, size);
            });
    }

    void OnReceived(const asio::error_code& error, std::size_t size) {
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            return; // closed
        if (!error) {
            std::vector<std::shared_ptr<State>> snapshot;
            {
                std::lock_guard lock(mutex);
                snapshot = receivers;
            }
            const IPEndPoint from = IPEndPoint::FromAsio(sender);
            const std::span<const std::uint8_t> datagram(buffer.data(), size);
            for (const auto& receiver : snapshot)
                receiver->Deliver(datagram, from);
        } else if (error != asio::error::connection_refused && error != asio::error::connection_reset) {
            // Only the answers of unreachable hosts are passing failures; any
            // other would repeat at once, so the socket stops receiving.
            VidavOvudaDirovo::Log.Critical("UdpClient receive failed: " + error.message());
            return;
        }
        std::lock_guard lock(mutex);
        if (socket.is_open())
            ReceiveNext();
    }

    void SendTo(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& remote) {
        std::lock_guard lock(mutex);
        asio::error_code error;
        if (!socket.is_open()) {
            socket.open(remote.protocol(), error);
            if (!error)
                socket.set_option(asio::socket_base::broadcast(true), error);
            if (error) {
                asio::error_code ignored;
                socket.close(ignored);
                throw SocketException(ToSystemError(error));
            }
        }
        socket.send_to(asio::buffer(datagram.data(), datagram.size()), remote, 0, error);
        if (error)
            throw SocketException(ToSystemError(error));
    }

    void AddReceiver(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex);
        for (const auto& receiver : receivers)
            if (receiver == state)
                return;
        receivers.push_back(state);
    }

    void RemoveReceiver(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex);
        std::erase(receivers, state);
    }

    void Close() {
        std::lock_guard lock(mutex);
        asio::error_code ignored;
        socket.close(ignored);
        bound = false;
    }

    std::optional<IPEndPoint> Bound() {
        std::lock_guard lock(mutex);
        if (!bound)
            return std::nullopt;
        asio::error_code error;
        const auto local = socket.local_endpoint(error);
        if (error)
            return std::nullopt;
        return IPEndPoint::FromAsio(local);
    }
};

namespace {

// The process's sockets by local endpoint text. A socket leaves the map when
// its last client is disposed, so its endpoint can be bound again.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<void>> sockets;

    static Registry& Instance() {
        // Made after the I/O pool, and like it never destroyed: a receive may
        // still complete while statics are torn down.
        IoPool::Instance();
        static Registry* const registry = new Registry();
        return *registry;
    }
};

} // namespace

UdpClient::UdpClient(const IPEndPoint& localEndPoint)
    : state_(std::make_shared<State>()), MessageReceived(state_->messageReceived), endPoint_(localEndPoint),
      key_(localEndPoint.ToString()) {
    auto& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    auto& entry = registry.sockets[key_];
    if (!entry)
        entry = std::make_shared<SharedSocket>();
    socket_ = std::static_pointer_cast<SharedSocket>(entry);
    ++socket_->clients;
}

UdpClient::~UdpClient() {
    Dispose();
}

void UdpClient::Start() {
    std::lock_guard lock(state_->startMutex);
    {
        std::lock_guard stateLock(state_->mutex);
        if (state_->disposed)
            throw ObjectDisposedException("UdpClient");
    }
    socket_->Bind(endPoint_);
    {
        std::lock_guard stateLock(state_->mutex);
        if (state_->disposed)
            return;
        state_->started = true;
    }
    socket_->AddReceiver(state_);
}

void UdpClient::Send(std::span<const std::uint8_t> datagram, const IPEndPoint& remote) {
    bool disposed = false;
    {
        std::lock_guard lock(state_->mutex);
        disposed = state_->disposed;
    }
    if (disposed) {
        VidavOvudaDirovo::Log.Critical("UdpClient.Send - datagramSocket is already disposed");
        return;
    }
    try {
        socket_->SendTo(datagram, remote.ToUdpEndpoint());
    } catch (...) {
        VidavOvudaDirovo::Log.Critical("UdpClient.Send exception");
        VidavOvudaDirovo::Log.Critical(Describe(std::current_exception()));
        VidavOvudaDirovo::Log.Critical("IPEndPoint:" + remote.ToString());
    }
}

void UdpClient::Dispose() {
    {
        std::unique_lock lock(state_->mutex);
        if (state_->disposed)
            return;
        state_->disposed = true;
        state_->started = false;
        const auto self = std::this_thread::get_id();
        state_->idle.wait(lock, [&] { return !state_->delivering || *state_->delivering == self; });
    }
    VidavOvudaDirovo::Log.Critical("UdpClient.Dispose is called");
    socket_->RemoveReceiver(state_);
    auto& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    if (--socket_->clients == 0) {
        const auto found = registry.sockets.find(key_);
        if (found != registry.sockets.end() && found->second.get() == socket_.get())
            registry.sockets.erase(found);
        // Inside the registry's lock: once the entry is gone, the port is free.
        socket_->Close();
    }
}

std::optional<IPEndPoint> UdpClient::BoundEndPoint() const {
    return socket_->Bound();
}

} // namespace Kelvane::Platform
