// The DHT's only road to and from the network. Datagrams are decoded on the
// I/O thread that receives them and queued; a pump on the "DhtLoop" every
// 5 ms sends at most one datagram (so the DHT never bursts), handles what was
// received in one batch and times out queries left unanswered.
//
// Every query of ours waits under its transaction id for the answer of the
// endpoint it went to: an answer with another id, or the right id from
// another address or port, is dropped; a query we receive never touches our
// own. An error reply ends its query like an answer does. Each query's end
// (answer, error or time-out) reaches the callback given with it, once.
//
// Strangers cannot flood it: the receive queue is bounded and each source
// address may hold only a few places in it, so one flooding address cannot
// push out the answers of others; the replies waiting to go out are bounded
// too (a query we cannot answer soon is not answered at all).
#pragma once

#include "dht/SendQueryEventArgs.hpp"
#include "dht/messages/Message.hpp"
#include "platform/Event.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace Kelvane::Dht {

class DhtEngine;
class DhtListener;
class Node;

class MessageLoop {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto PumpInterval = std::chrono::milliseconds(5);
    static constexpr std::size_t MaxQueuedReceives = 2048;
    static constexpr std::size_t MaxQueuedPerSource = 32;
    static constexpr std::size_t MaxHandledPerPump = 256;
    static constexpr std::size_t MaxQueuedReplies = 128;

    MessageLoop(DhtEngine& engine, std::shared_ptr<DhtListener> listener);
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Queues the message for endpoint. A query without a transaction id gets
    // a fresh one (one that already has an id keeps it, so a query sent again
    // goes out as before) and waits for its answer; onEnd then runs on the
    // "DhtLoop". A response without a transaction id is an ArgumentException
    // "Message must have a transaction id". Any thread.
    void EnqueueSend(std::shared_ptr<Messages::Message> message, const Platform::IPEndPoint& endpoint,
                     QueryCallback onEnd = {});
    // A reply to a query: dropped while too many replies are waiting.
    void EnqueueReply(std::shared_ptr<Messages::Message> message, const Platform::IPEndPoint& endpoint);

    // A datagram from the listener (any thread).
    void Received(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& source);

    // One round: send, receive, time out. On the "DhtLoop".
    void Pump();

    // Raised on the "DhtLoop" after each query's own callback.
    Platform::Event<const SendQueryEventArgs&> QuerySent;

    // What went over the wire, for tests and benchmarks.
    std::uint64_t QueriesSent() const { return queriesSent_.load(); }
    std::uint64_t DatagramsSent() const { return datagramsSent_.load(); }
    std::uint64_t DatagramsDropped() const { return datagramsDropped_.load(); }
    std::size_t PendingQueries() const;
    std::size_t QueuedReceives() const;

    // Decodes and handles one datagram at once, as the pump would (benchmarks).
    void HandleNow(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& source);

private:
    struct SendDetails {
        Platform::IPEndPoint Destination;
        std::shared_ptr<Messages::Message> Message;
        bool IsReply = false;
    };
    struct Pending {
        std::shared_ptr<Messages::QueryMessage> Query;
        Platform::IPEndPoint Destination;
        QueryCallback OnEnd;
        bool Sent = false;
        Clock::time_point SentAt{};
    };
    struct ReceivedMessage {
        Platform::IPEndPoint Source;
        std::shared_ptr<Messages::Message> Message;
    };

    void SendMessage();
    void ReceiveMessages();
    void TimeoutMessages();
    void Handle(const ReceivedMessage& received);
    void HandleAnswer(const ReceivedMessage& received);
    void HandleQuery(const ReceivedMessage& received);
    // The table's node of the id, or a new one at source offered to the table.
    std::shared_ptr<Node> NodeFor(const NodeId& id, const Platform::IPEndPoint& source);
    void End(Pending pending, std::shared_ptr<Messages::ResponseMessage> response,
             std::shared_ptr<Messages::ErrorMessage> error);

    DhtEngine& engine_;
    std::shared_ptr<DhtListener> listener_;

    mutable std::mutex mutex_; // the queues and the table of pending queries
    std::deque<SendDetails> sendQueue_;
    std::size_t queuedReplies_ = 0;
    std::deque<ReceivedMessage> receiveQueue_;
    std::unordered_map<std::uint32_t, std::size_t> queuedPerSource_;
    std::unordered_map<std::string, Pending> pending_; // by transaction id

    // "DhtLoop" only: sent queries in order of sending, to time them out.
    std::deque<std::pair<std::string, Clock::time_point>> waiting_;
    Clock::time_point nextSend_{};

    std::atomic<std::uint64_t> queriesSent_{0};
    std::atomic<std::uint64_t> datagramsSent_{0};
    std::atomic<std::uint64_t> datagramsDropped_{0};
};

} // namespace Kelvane::Dht
