// The tracker kind for "udp://" announce addresses: the UDP tracker protocol.
// A connect request obtains a connection id, announces carry it; the id is
// renewed once it is older than ConnectionIdLifetime (60 s, as the protocol
// allows) or after the tracker answered with an error. Every request goes
// through the process's shared UdpTrackerSocket, which matches answers to
// requests and repeats unanswered ones.
//
// The clock that ages the connection id can be replaced (tests stand in for
// the two minutes between announces). The tracker's own state sits behind its
// lock: announces start on the engine loop, answers arrive on the I/O pool.
#pragma once

#include "engine/client/tracker/Tracker.hpp"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Kelvane::Client::Tracker {

class UdpTrackerSocket;

class UdpTracker final : public Tracker {
public:
    using NowFunction = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds ConnectionIdLifetime{60};
    static constexpr std::chrono::seconds DefaultRetryDelay{15};

    // The URI must have the "udp" scheme and a port (else ArgumentException "uri").
    static std::shared_ptr<UdpTracker> Create(Platform::Uri uri);

    void Announce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) override;
    // "udptracker:" and the connection id.
    std::string ToString() const override;

    std::int64_t ConnectionId() const;
    // The first wait for an answer; each repeat waits twice as long as the one before.
    std::chrono::milliseconds RetryDelay() const;
    void SetRetryDelay(std::chrono::milliseconds value);
    void SetClock(NowFunction now);

private:
    explicit UdpTracker(Platform::Uri uri);

    struct Connection {
        std::int64_t id = 0;
        Clock::time_point obtained{};
    };

    Clock::time_point Now() const;
    std::shared_ptr<UdpTrackerSocket> Socket(const Platform::IPAddress& localAddress);
    // Resolves the tracker's address once, on the I/O pool, then runs next.
    void WithEndpoint(std::function<void(std::exception_ptr, asio::ip::udp::endpoint)> next);
    // The resolved address (WithEndpoint has run).
    asio::ip::udp::endpoint Endpoint() const;
    void Connect(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket);
    void SendAnnounce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket,
                      std::int64_t connectionId);
    void Fail(const std::shared_ptr<AnnounceTicket>& ticket, std::exception_ptr failure);

    mutable std::mutex mutex_;
    std::optional<Connection> connection_;
    std::optional<asio::ip::udp::endpoint> endpoint_;
    std::chrono::milliseconds retryDelay_ = DefaultRetryDelay;
    NowFunction now_;
    std::shared_ptr<UdpTrackerSocket> socket_;
    const std::int32_t key_;
};

} // namespace Kelvane::Client::Tracker
