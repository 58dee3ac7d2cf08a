/*
 * Sends a query through the engine's message loop and repeats it on time-out until the attempts
 * run out or the engine is disposed. QueryEnded either sends again or finishes, completing the
 * task before it calls the callback.
 */
#include "dht/SendQueryTask.hpp"

#include "dht/DhtEngine.hpp"
#include "platform/Exceptions.hpp"
#include "platform/LogFailure.hpp"

namespace Kelvane::Dht {

SendQueryTask::SendQueryTask(std::shared_ptr<DhtEngine> engine, std::shared_ptr<Messages::QueryMessage> query,
                             std::shared_ptr<Node> node, QueryCallback onEnd, int attempts)
    : engine_(std::move(engine)), query_(std::move(query)), node_(std::move(node)), onEnd_(std::move(onEnd)),
      attemptsLeft_(attempts) {
    if (!engine_)
        throw Platform::ArgumentNullException("engine");
    if (!query_)
        throw Platform::ArgumentNullException("message");
    if (!node_)
        throw Platform::ArgumentNullException("node");
}

void SendQueryTask::Execute() {
    if (active_ || completed_)
        return;
    active_ = true;
    Send();
}

void SendQueryTask::Send() {
    auto self = std::static_pointer_cast<SendQueryTask>(shared_from_this());
    engine_->MessageLoop().EnqueueSend(query_, node_->EndPoint,
                                       [self](const SendQueryEventArgs& args) { self->QueryEnded(args); });
}

void SendQueryTask::QueryEnded(const SendQueryEventArgs& args) {
    if (args.TimedOut()) {
        ++node_->FailedCount;
        // With 3 attempts a silent node is sent three queries and its FailedCount goes from 0 to
        // 3, one short of MaxFailures. The count is lowered before the test, so even 0 attempts
        // sends once.
        if (--attemptsLeft_ > 0 && !engine_->Disposed()) {
            Send();
            return;
        }
    } else {
        node_->LastSeen = Node::Clock::now();
    }
    // Moved out first, so the task no longer holds what the callback captured.
    auto onEnd = std::move(onEnd_);
    RaiseComplete();
    if (onEnd)
        onEnd(args);
}

} // namespace Kelvane::Dht
