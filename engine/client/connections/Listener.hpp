// The base of the engine's passive endpoints: an endpoint to listen on, a
// status, and an event when the status changes. PeerListener accepts peer
// connections; UdpListener (the DHT's) and the local peer discovery listener
// receive datagrams.
//
// Status and endpoint may be read from any thread. The app may change the
// endpoint (ClientEngine::ChangeListenEndpoint); a listener takes it at its
// next Start. A port of 0 lets the system choose: after Start, EndPoint()
// reports the port actually bound.
#pragma once

#include "platform/Event.hpp"
#include "platform/IPEndPoint.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace Kelvane::Client::Connections {

enum class ListenerStatus : std::int32_t {
    Listening = 0,
    PortNotFree = 1,
    NotListening = 2,
};

class Listener {
public:
    virtual ~Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Raised on the thread that changed the status.
    Platform::Event<> StatusChanged;

    ListenerStatus Status() const { return status_.load(); }
    Platform::IPEndPoint EndPoint() const {
        std::lock_guard lock(mutex_);
        return endpoint_;
    }
    void ChangeEndpoint(const Platform::IPEndPoint& endpoint) {
        std::lock_guard lock(mutex_);
        endpoint_ = endpoint;
    }

    // A bind conflict ends in PortNotFree, not in an exception.
    virtual void Start() = 0;
    virtual void Stop() = 0;

protected:
    explicit Listener(Platform::IPEndPoint endpoint) : endpoint_(std::move(endpoint)) {}

    // Stores the status and raises StatusChanged (no lock held).
    void SetStatus(ListenerStatus status) {
        status_.store(status);
        StatusChanged.Raise();
    }

private:
    mutable std::mutex mutex_;
    Platform::IPEndPoint endpoint_;
    std::atomic<ListenerStatus> status_{ListenerStatus::NotListening};
};

} // namespace Kelvane::Client::Connections
