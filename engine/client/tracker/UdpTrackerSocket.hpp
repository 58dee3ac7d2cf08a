// The one datagram socket every UDP tracker of the process shares (one per
// local address the engine reports from): a thousand torrents announcing to
// one tracker cost one socket, not a thousand.
//
// Each request keeps its own retry state: it is sent, and sent again after
// RetryDelay, then twice that, then four times that (the protocol's back-off
// of 15 x 2^n seconds), and fails after MaxSends sends without an answer.
// Pending requests are keyed by their transaction id and the address they
// went to, so an answer from any other address, or with an id we did not
// send, is dropped; so is an answer shorter than its action needs. The
// pending table, the tries and the socket are touched only on the socket's
// strand of the I/O pool; completions run there too and must hand their work on.
#pragma once

#include "platform/IPAddress.hpp"

#include <asio/io_context_strand.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace Kelvane::Client::Tracker {

class UdpTrackerSocket : public std::enable_shared_from_this<UdpTrackerSocket> {
public:
    // Sends of one request before it fails.
    static constexpr int MaxSends = 3;
    // Requests waiting for their answers at once; more wait their turn, so
    // that a round of a thousand torrents never brings more answers at once
    // than the socket's receive buffer holds (the rest would be lost and
    // cost a retry).
    static constexpr std::size_t MaxInFlight = 64;

    // (failure, answer): exactly one of them is set.
    using Completion = std::function<void(std::exception_ptr failure, std::vector<std::uint8_t> answer)>;

    // The socket that sends from the address (the any-address: the system
    // picks), shared while anyone holds it; bound on first use.
    static std::shared_ptr<UdpTrackerSocket> ForLocalAddress(const Platform::IPAddress& address);
    // Sockets of trackers open in the process (benchmarks count them).
    static int OpenSockets() { return openSockets_.load(); }

    explicit UdpTrackerSocket(const Platform::IPAddress& localAddress);
    ~UdpTrackerSocket();
    UdpTrackerSocket(const UdpTrackerSocket&) = delete;
    UdpTrackerSocket& operator=(const UdpTrackerSocket&) = delete;

    // Builds the request's datagram around a fresh random transaction id
    // that no pending request to the endpoint holds.
    using Builder = std::function<std::vector<std::uint8_t>(std::int32_t transactionId)>;

    // Sends the built datagram and calls the completion once, on the strand:
    // with the first acceptable answer, or with a failure after MaxSends
    // sends or when sending fails. Any thread.
    void Send(const asio::ip::udp::endpoint& remote, Builder build, std::chrono::milliseconds retryDelay,
              Completion completion);

    // Runs the work on the socket's strand.
    void Post(std::function<void()> work);

    // Requests waiting for an answer (on the strand; tests and benchmarks).
    std::size_t PendingCount() const { return pendingCount_.load(); }

private:
    struct Request;
    using Key = std::pair<std::int32_t, asio::ip::udp::endpoint>;

    std::int32_t NewTransactionId(const asio::ip::udp::endpoint& remote);
    void Open();
    void Begin(const std::shared_ptr<Request>& request);
    void Transmit(const std::shared_ptr<Request>& request);
    void Arm(const std::shared_ptr<Request>& request);
    void Finish(const Key& key, std::exception_ptr failure, std::vector<std::uint8_t> answer);
    void ReceiveNext();
    void OnReceived(const asio::error_code& error, std::size_t size);

    static std::atomic<int> openSockets_;

    Platform::IPAddress localAddress_;
    asio::io_context::strand strand_;
    asio::ip::udp::socket socket_;
    bool open_ = false;
    bool receiving_ = false;
    std::array<std::uint8_t, 65536> buffer_{};
    asio::ip::udp::endpoint sender_;
    std::map<Key, std::shared_ptr<Request>> pending_;
    std::deque<std::shared_ptr<Request>> waiting_; // not yet sent: MaxInFlight are out
    std::atomic<std::size_t> pendingCount_{0};
    std::mt19937 random_;
};

} // namespace Kelvane::Client::Tracker
