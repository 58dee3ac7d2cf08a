/*
 * Carries messages between the engine and the listener through two queues that Pump drains. A
 * query is entered in pending_ when it is queued and marked when it is sent; HandleAnswer or
 * TimeoutMessages then takes the entry out, and the one that took it calls End. The mutex is held
 * only while the queues and pending_ are touched. Sending, message handlers and callbacks run
 * without it, so they can enqueue again without deadlock.
 */
#include "dht/MessageLoop.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "dht/messages/MessageFactory.hpp"
#include "dht/messages/TransactionId.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/LogFailure.hpp"

namespace Kelvane::Dht {

using namespace Messages;

// The engine is kept by reference and must outlive the loop.
MessageLoop::MessageLoop(DhtEngine& engine, std::shared_ptr<DhtListener> listener)
    : engine_(engine), listener_(std::move(listener)) {}

void MessageLoop::EnqueueSend(std::shared_ptr<Message> message, const Platform::IPEndPoint& endpoint,
                              QueryCallback onEnd) {
    if (!message)
        throw Platform::ArgumentNullException("message");
    std::lock_guard lock(mutex_);
    if (message->Type() == MessageType::Query) {
        auto query = std::static_pointer_cast<QueryMessage>(message);
        const auto* tid = message->TransactionId();
        std::string key = tid ? std::string(tid->TextView()) : std::string();
        // Two queries under one key could not be told apart when an answer comes, and emplace
        // would silently lose the second callback. So an id that is absent or still pending is
        // replaced by a fresh one, drawn again until it is free.
        if (!tid || pending_.count(key)) {
            do {
                auto next = TransactionId::NextId();
                key = std::string(next.TextView());
                if (!pending_.count(key)) {
                    message->SetTransactionId(std::move(next));
                    break;
                }
            } while (true);
        }
        pending_.emplace(key, Pending{std::move(query), endpoint, std::move(onEnd)});
    } else if (!message->TransactionId()) {
        // A response must carry the asker's id to be matched, so none can be made up for it here;
        // an error message without one gets a fresh id.
        if (message->Type() == MessageType::Response)
            throw Platform::ArgumentException("Message must have a transaction id", "message");
        message->SetTransactionId(TransactionId::NextId());
    }
    sendQueue_.push_back(SendDetails{endpoint, std::move(message), false});
}

void MessageLoop::EnqueueReply(std::shared_ptr<Message> message, const Platform::IPEndPoint& endpoint) {
    if (!message || !message->TransactionId())
        throw Platform::ArgumentException("Message must have a transaction id", "message");
    std::lock_guard lock(mutex_);
    // Only replies count towards this bound, though our own queries share the queue. At one
    // datagram per 5 ms, 128 waiting replies already take about 640 ms to leave.
    if (queuedReplies_ >= MaxQueuedReplies) {
        datagramsDropped_.fetch_add(1);
        return;
    }
    ++queuedReplies_;
    sendQueue_.push_back(SendDetails{endpoint, std::move(message), true});
}

void MessageLoop::Received(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& source) {
    std::string error;
    // Decoding comes before the lock, so a long datagram does not hold up the other threads.
    auto message = MessageFactory::DecodeMessage(datagram, error);
    if (!message) {
        datagramsDropped_.fetch_add(1);
        return;
    }
    const auto address = static_cast<std::uint32_t>(source.Address.Address());
    std::lock_guard lock(mutex_);
    auto& queued = queuedPerSource_[address];
    // Places are counted by address without the port, so changing ports gains a sender nothing:
    // one address holds at most 32 of the 2048 places.
    if (receiveQueue_.size() >= MaxQueuedReceives || queued >= MaxQueuedPerSource) {
        // The lookup above has just created this zero entry; left behind, it would let the map
        // grow by one for each address refused while the queue is full.
        if (queued == 0)
            queuedPerSource_.erase(address);
        datagramsDropped_.fetch_add(1);
        return;
    }
    ++queued;
    receiveQueue_.push_back(ReceivedMessage{source, std::move(message)});
}

void MessageLoop::Pump() {
    // Each step on its own: one failing must not stop the others.
    try {
        SendMessage();
    } catch (...) {
        Platform::LogCurrentFailure("DHT send failed: ");
    }
    try {
        ReceiveMessages();
    } catch (...) {
        Platform::LogCurrentFailure("DHT receive failed: ");
    }
    // Time-outs come after receiving, so an answer handled in this round still counts for a query
    // whose time has just run out.
    try {
        TimeoutMessages();
    } catch (...) {
        Platform::LogCurrentFailure("DHT time-out failed: ");
    }
}

void MessageLoop::SendMessage() {
    const auto now = Clock::now();
    // With a slot at 100 ms, a pump at 103 sends and sets the next slot to 105, not 108; a pump at
    // 120 sets it to 125, so missed slots are not made up.
    if (now < nextSend_)
        return;
    SendDetails details;
    {
        std::lock_guard lock(mutex_);
        if (sendQueue_.empty())
            return;
        details = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        if (details.IsReply)
            --queuedReplies_;
    }
    // Paced from the previous slot, so timer jitter does not halve the rate,
    // but never bursting after a quiet spell.
    nextSend_ = (now - nextSend_ < PumpInterval ? nextSend_ : now) + PumpInterval;
    const auto bytes = details.Message->Encode();
    listener_->Send(bytes, details.Destination);
    datagramsSent_.fetch_add(1);
    if (details.Message->Type() != MessageType::Query)
        return;
    queriesSent_.fetch_add(1);
    // Taken after the send, so time spent in the queue does not count towards the time-out. The
    // same value goes into pending_ and waiting_, where TimeoutMessages compares the two.
    const auto sentAt = Clock::now();
    std::string key(details.Message->TransactionId()->TextView());
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(key);
        // Only the entry holding this very message is marked as sent. A quick answer cannot
        // overtake the mark, as Received merely queues it for a later step of the pump.
        if (it == pending_.end() || it->second.Query != details.Message)
            return;
        it->second.Sent = true;
        it->second.SentAt = sentAt;
    }
    waiting_.emplace_back(std::move(key), sentAt);
}

void MessageLoop::ReceiveMessages() {
    std::deque<ReceivedMessage> batch;
    {
        std::lock_guard lock(mutex_);
        // What exceeds the limit waits for the next round: 600 queued messages take three pumps,
        // of 256, 256 and 88.
        const std::size_t count = std::min(receiveQueue_.size(), MaxHandledPerPump);
        for (std::size_t i = 0; i < count; ++i) {
            auto& received = receiveQueue_.front();
            const auto address = static_cast<std::uint32_t>(received.Source.Address.Address());
            auto it = queuedPerSource_.find(address);
            // The sender's place is freed when the message leaves the queue, not when it has been
            // handled. Dropping the entry at zero keeps only addresses with queued messages in the
            // map.
            if (it != queuedPerSource_.end() && --it->second == 0)
                queuedPerSource_.erase(it);
            batch.push_back(std::move(received));
            receiveQueue_.pop_front();
        }
    }
    for (const auto& received : batch) {
        // Checked before each message, since handling one may dispose the engine; the rest of the
        // batch is then dropped.
        if (engine_.Disposed())
            return;
        Handle(received);
    }
}

// Runs on the calling thread and passes by the queue, its bounds and the drop counter.
void MessageLoop::HandleNow(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& source) {
    std::string error;
    auto message = MessageFactory::DecodeMessage(datagram, error);
    if (message)
        Handle(ReceivedMessage{source, std::move(message)});
}

void MessageLoop::Handle(const ReceivedMessage& received) {
    if (received.Message->Type() == MessageType::Query)
        HandleQuery(received);
    else
        HandleAnswer(received);
}

// For a known id at another endpoint this returns the table's node with its old endpoint, which is
// why the handlers get the source address separately.
std::shared_ptr<Node> MessageLoop::NodeFor(const NodeId& id, const Platform::IPEndPoint& source) {
    auto node = engine_.RoutingTable().FindNode(id);
    if (!node) {
        node = std::make_shared<Node>(id, source);
        node->Seen();
        engine_.RoutingTable().Add(node);
    } else if (node->EndPoint == source) {
        // Only the endpoint we know vouches for a node: a message that names
        // a known id from elsewhere is answered there, nothing more.
        node->Seen();
    }
    return node;
}

void MessageLoop::HandleQuery(const ReceivedMessage& received) {
    const auto& message = received.Message;
    try {
        auto node = NodeFor(message->Id(), received.Source);
        message->Handle(engine_, node, received.Source);
    } catch (const std::exception& e) {
        // The error goes back under the query's own transaction id, so the asker can match it.
        engine_.ReplyError(ErrorCode::GenericError, "Misshandle received message!", *message->TransactionId(),
                           received.Source);
    }
}

void MessageLoop::HandleAnswer(const ReceivedMessage& received) {
    const auto& message = received.Message;
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(std::string(message->TransactionId()->TextView()));
        // Only the endpoint the query went to may answer it, and only once
        // it has gone.
        if (it == pending_.end() || !it->second.Sent || !(it->second.Destination == received.Source)) {
            datagramsDropped_.fetch_add(1);
            return;
        }
        // Removing the entry under the lock settles who ends the query: a second answer with the
        // same id finds nothing and is dropped.
        pending = std::move(it->second);
        pending_.erase(it);
    }
    if (message->Type() == MessageType::Error) {
        End(std::move(pending), nullptr, std::static_pointer_cast<ErrorMessage>(message));
        return;
    }
    std::shared_ptr<ResponseMessage> response;
    try {
        auto properties = std::make_shared<BEncoding::BEncodedDictionary>(message->Properties());
        // The query that was asked builds the typed response from the raw properties. If this
        // throws, response stays null; if a later step throws, it is already set and still reaches
        // the callback.
        response = pending.Query->CreateResponse(std::move(properties), pending.Query);
        auto node = NodeFor(response->Id(), received.Source);
        response->Handle(engine_, node, received.Source);
    } catch (...) {
        // A malformed answer still ends its query; nobody is told off for it.
        Platform::LogCurrentFailure("DHT response not handled: ");
    }
    End(std::move(pending), std::move(response), nullptr);
}

// With neither response nor error, the query timed out or its answer could not be built, so
// callbacks must check both. Callback and event are guarded apart, so a failing callback does not
// keep QuerySent from being raised.
void MessageLoop::End(Pending pending, std::shared_ptr<ResponseMessage> response,
                      std::shared_ptr<ErrorMessage> error) {
    SendQueryEventArgs args{pending.Destination, pending.Query, std::move(response), std::move(error)};
    if (pending.OnEnd) {
        try {
            pending.OnEnd(args);
        } catch (...) {
            Platform::LogCurrentFailure("DHT query callback failed: ");
        }
    }
    try {
        QuerySent.Raise(args);
    } catch (...) {
        Platform::LogCurrentFailure("DHT QuerySent handler failed: ");
    }
}

void MessageLoop::TimeoutMessages() {
    const auto now = Clock::now();
    const auto timeout = engine_.TimeOut();
    // waiting_ is in order of sending, so the loop stops at the first query still in time.
    // Answered queries stay in it until their time is up and are skipped then.
    while (!waiting_.empty() && now - waiting_.front().second > timeout) {
        auto [key, sentAt] = std::move(waiting_.front());
        waiting_.pop_front();
        Pending pending;
        {
            std::lock_guard lock(mutex_);
            // If an id was sent at 100 ms, answered, then used again at 900 ms, the old record
            // finds SentAt 900 and leaves the newer query alone.
            auto it = pending_.find(key);
            // Answered meanwhile, or the id was taken again by a later send.
            if (it == pending_.end() || !it->second.Sent || it->second.SentAt != sentAt)
                continue;
            pending = std::move(it->second);
            pending_.erase(it);
        }
        End(std::move(pending), nullptr, nullptr);
    }
}

// Includes queries queued but not yet sent.
std::size_t MessageLoop::PendingQueries() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::size_t MessageLoop::QueuedReceives() const {
    std::lock_guard lock(mutex_);
    return receiveQueue_.size();
}

} // namespace Kelvane::Dht
