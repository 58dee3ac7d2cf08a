/*
 * Runs a lookup for the info hash and, once it completes, sends an AnnouncePeer to each queried
 * node that handed out a token, giving that token back to it. running_ counts the announces still
 * out, and the callback that brings it to zero completes the task.
 */
#include "dht/AnnounceTask.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/GetPeersTask.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/AnnouncePeer.hpp"

namespace Kelvane::Dht {

AnnounceTask::AnnounceTask(std::shared_ptr<DhtEngine> engine, NodeId infoHash, int port)
    : engine_(std::move(engine)), infoHash_(std::move(infoHash)), port_(port) {}

void AnnounceTask::Execute() {
    if (active_ || completed_)
        return;
    active_ = true;
    lookup_ = std::make_shared<GetPeersTask>(engine_, infoHash_);
    auto self = std::static_pointer_cast<AnnounceTask>(shared_from_this());
    lookup_->Completed.Subscribe([self] { self->LookupEnded(); });
    lookup_->Execute();
}

void AnnounceTask::LookupEnded() {
    // The task and its lookup hold each other through lookup_ and the Completed handler, so moving
    // the pointer out breaks that cycle when this method returns.
    auto lookup = std::move(lookup_);
    auto self = std::static_pointer_cast<AnnounceTask>(shared_from_this());
    for (const auto& [distance, node] : lookup->QueriedNodes()) {
        if (!node->Token)
            continue;
        ++running_;
        ++sent_;
        auto task = std::make_shared<SendQueryTask>(
            engine_,
            std::make_shared<Messages::AnnouncePeer>(engine_->LocalId(), infoHash_, port_, *node->Token),
            node, [self](const SendQueryEventArgs&) {
                if (--self->running_ == 0)
                    self->RaiseComplete();
            });
        task->Execute();
    }
    // Without a token no callback will ever come to end the task.
    if (running_ == 0)
        RaiseComplete();
}

} // namespace Kelvane::Dht
