/*
 * Asks nodes for others nearer to the local id, and asks those in turn, until no query holds the
 * pass open. Nodes from each answer go back through SendFindNode, which uses closestNodes_ to pick
 * the ones worth asking. running_ counts the queries still waited for; once it is found at zero,
 * End closes the pass.
 */
#include "dht/InitialiseTask.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/SendQueryTask.hpp"
#include "dht/messages/FindNode.hpp"
#include "dht/messages/FindNodeResponse.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "platform/VidavOvudaDirovo.hpp"

namespace Kelvane::Dht {

InitialiseTask::InitialiseTask(std::shared_ptr<DhtEngine> engine,
                               std::vector<std::shared_ptr<Node>> initialNodes)
    : engine_(std::move(engine)), initialNodes_(std::move(initialNodes)) {}

void InitialiseTask::Execute() {
    if (active_ || completed_)
        return;
    active_ = true;
    if (!initialNodes_.empty()) {
        for (const auto& node : initialNodes_)
            engine_->Add(node);
        SendFindNode(initialNodes_);
    } else {
        std::vector<std::shared_ptr<Node>> routers;
        for (const auto& router : engine_->BootstrapRouters()) {
            try {
                const auto colon = router.rfind(':');
                if (colon == std::string::npos)
                    throw Platform::FormatException("expected HOST:PORT");
                const int port = std::stoi(router.substr(colon + 1));
                if (port < 1 || port > 65535)
                    throw Platform::FormatException("bad port");
                // The setting gives only host and port, so the id comes from NodeId::Create;
                // unlike the given nodes, a router is not added to the engine here.
                routers.push_back(std::make_shared<Node>(
                    NodeId::Create(),
                    Platform::IPEndPoint(Platform::IPAddress::Parse(router.substr(0, colon)), port)));
            } catch (const std::exception& e) {
                Framework::Log::VidavOvudaDirovo::Log.Warn("DHT bootstrap router " + router +
                                                           " not used: " + e.what());
            }
        }
        SendFindNode(routers);
    }
    if (running_ == 0)
        End();
}

void InitialiseTask::SendFindNode(const std::vector<std::shared_ptr<Node>>& nodes) {
    const NodeId& local = engine_->LocalId();
    auto self = std::static_pointer_cast<InitialiseTask>(shared_from_this());
    std::weak_ptr<InitialiseTask> weak = self;
    // Once full, closestNodes_ only moves nearer, so a node pushed out does not return and the
    // lookup runs dry by itself.
    for (const auto& node : Node::CloserNodes(local, closestNodes_, nodes, RoutingTable::ClosestCount)) {
        const std::uint64_t query = nextQuery_++;
        asking_.insert(query);
        ++running_;
        auto task = std::make_shared<SendQueryTask>(
            engine_, std::make_shared<Messages::FindNode>(local, local), node,
            [self, query](const SendQueryEventArgs& args) { self->RequestEnded(query, args); });
        task->Execute();
        // The timer holds the pass weakly and the query callback strongly: a leftover timer does
        // not keep the pass alive.
        DhtEngine::MainLoop().QueueTimeout(SlowQuery, [weak, query] {
            if (auto pass = weak.lock())
                pass->QuerySlow(query);
            return false;
        });
    }
}

void InitialiseTask::QuerySlow(std::uint64_t query) {
    // Erasing from asking_ makes each query count down once, whether its end or this timer comes
    // first.
    if (asking_.erase(query) == 0)
        return;
    if (--running_ == 0)
        End();
}

void InitialiseTask::RequestEnded(std::uint64_t query, const SendQueryEventArgs& args) {
    if (asking_.erase(query) > 0)
        --running_;
    // A late answer still teaches the table, while the pass lasts.
    if (const auto* response = dynamic_cast<const Messages::FindNodeResponse*>(args.Response.get()))
        if (const auto* nodes = response->Nodes(); nodes && active_ && !engine_->Disposed())
            SendFindNode(Node::FromCompactNode(nodes->Bytes()));
    // Checked after SendFindNode: if the last open query names two nearer nodes, running_ goes 1,
    // 0, 2 and the pass goes on.
    if (running_ == 0)
        End();
}

void InitialiseTask::End() {
    if (!active_)
        return;
    // The router pass has no given nodes, so it cannot start a third.
    if (!initialNodes_.empty() && engine_->RoutingTable().CountNodes() < MinimumNodes &&
        !engine_->BootstrapRouters().empty() && !engine_->Disposed()) {
        std::make_shared<InitialiseTask>(engine_)->Execute();
    } else {
        engine_->RaiseStateChanged(Client::DhtState::Ready);
    }
    RaiseComplete();
}

} // namespace Kelvane::Dht
