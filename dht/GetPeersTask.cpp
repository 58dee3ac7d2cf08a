/*
 * Closes in on an info hash by asking the nearest known nodes for peers and folding the nodes they
 * name back into the candidates. The candidates are ordered by XOR distance, nearest first, and
 * Advance decides both which to ask next and when the lookup is over. Each query that ends or
 * turns slow updates its candidate and running_, then calls Advance again. queriedNodes_ keeps the
 * nearest nodes that answered, with any tokens, for an announce to use.
 */
#include "dht/GetPeersTask.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/GetPeers.hpp"
#include "dht/messages/GetPeersResponse.hpp"
#include "engine/client/runtime/MainLoop.hpp"

namespace Kelvane::Dht {

namespace {

// How far past the nearest eight the candidates are kept: answers name nodes
// in bulk, and only the nearest can ever be asked.
constexpr std::size_t CandidateLimit = 4 * RoutingTable::ClosestCount;

} // namespace

GetPeersTask::GetPeersTask(std::shared_ptr<DhtEngine> engine, NodeId infoHash)
    : engine_(std::move(engine)), infoHash_(std::move(infoHash)) {}

void GetPeersTask::Execute() {
    if (active_ || completed_)
        return;
    active_ = true;
    Learn(engine_->RoutingTable().GetClosest(infoHash_));
    Advance();
}

void GetPeersTask::Learn(const std::vector<std::shared_ptr<Node>>& nodes) {
    for (const auto& node : nodes) {
        if (!node || node->Id == engine_->LocalId())
            continue;
        // XOR with the hash gives the distance: for hash 0100, id 0101 lies at 0001 and id 0011 at
        // 0111, so the first is nearer. try_emplace leaves a known node's progress untouched.
        candidates_.try_emplace(node->Id ^ infoHash_, Candidate{node});
    }
    // Only the unasked far end is dropped: what is out or answered stays known.
    while (candidates_.size() > CandidateLimit) {
        auto last = std::prev(candidates_.end());
        if (last->second.State != Progress::Unasked)
            break;
        candidates_.erase(last);
    }
}

void GetPeersTask::Advance() {
    if (!active_)
        return;
    closestNodes_.clear();
    bool unaskedLeft = false;
    for (auto& [distance, candidate] : candidates_) {
        if (closestNodes_.size() >= RoutingTable::ClosestCount)
            break;
        // Failed and slow nodes take no place among the nearest, so the next candidate out moves
        // up and gets asked.
        if (candidate.State == Progress::Failed || candidate.State == Progress::Slow)
            continue;
        closestNodes_.emplace(distance, candidate.Contact->Id);
        if (candidate.State != Progress::Unasked)
            continue;
        if (running_ < Parallel)
            Query(candidate);
        else
            unaskedLeft = true;
    }
    // With no query out and none waiting for a slot, nothing can bring the lookup closer.
    if (running_ == 0 && !unaskedLeft)
        RaiseComplete();
}

void GetPeersTask::Query(Candidate& candidate) {
    // State and count are set before Execute, so a query that ends at once is still found as
    // Asking and lowers running_ again.
    candidate.State = Progress::Asking;
    ++running_;
    auto node = candidate.Contact;
    auto self = std::static_pointer_cast<GetPeersTask>(shared_from_this());
    auto task = std::make_shared<SendQueryTask>(
        engine_, std::make_shared<Messages::GetPeers>(engine_->LocalId(), infoHash_), node,
        [self, node](const SendQueryEventArgs& args) { self->QueryEnded(node, args); });
    task->Execute();
    // Held weakly so that the timer doesn't keep a finished lookup alive.
    std::weak_ptr<GetPeersTask> weak = self;
    DhtEngine::MainLoop().QueueTimeout(SlowQuery, [weak, distance = node->Id ^ infoHash_] {
        if (auto lookup = weak.lock())
            lookup->QuerySlow(distance);
        return false;
    });
}

void GetPeersTask::QuerySlow(const NodeId& distance) {
    auto at = candidates_.find(distance);
    // An answer or failure within the two seconds has already moved the state on, and the timer
    // then does nothing.
    if (at == candidates_.end() || at->second.State != Progress::Asking)
        return;
    at->second.State = Progress::Slow;
    --running_;
    Advance();
}

void GetPeersTask::QueryEnded(const std::shared_ptr<Node>& node, const SendQueryEventArgs& args) {
    const NodeId distance = node->Id ^ infoHash_;
    // No response, or one of another type, counts as a failure.
    const auto* response =
        args.Response ? dynamic_cast<const Messages::GetPeersResponse*>(args.Response.get()) : nullptr;
    if (auto at = candidates_.find(distance); at != candidates_.end()) {
        // A slow query gave its place up already.
        if (at->second.State == Progress::Asking)
            --running_;
        // A late answer turns a Slow candidate into Answered, which brings it back among the
        // nearest.
        at->second.State = response ? Progress::Answered : Progress::Failed;
    }
    if (response) {
        if (const auto* token = response->Token())
            node->Token = *token;
        queriedNodes_[distance] = node;
        // One entry over the limit, the last in the map is the farthest, so the nearest stay.
        if (queriedNodes_.size() > RoutingTable::ClosestCount)
            queriedNodes_.erase(std::prev(queriedNodes_.end()));
        const auto peers = response->Peers();
        if (!peers.empty()) {
            std::vector<Platform::IPEndPoint> fresh;
            for (const auto& peer : peers) {
                if (peers_.size() >= MaxPeers)
                    break;
                // Only peers new to this lookup are passed on, so two nodes naming the same peer
                // report it once.
                if (peers_.insert(peer).second)
                    fresh.push_back(peer);
            }
            if (!fresh.empty())
                engine_->RaisePeersFound(infoHash_, std::move(fresh));
        } else if (const auto* nodes = response->Nodes(); nodes && active_) {
            // Nodes are followed only when the answer held no peers and the lookup still runs; a
            // late answer can still add its token and peers.
            Learn(Node::FromCompactNode(nodes->Bytes()));
        }
    }
    Advance();
}

} // namespace Kelvane::Dht
