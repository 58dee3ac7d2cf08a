// The base of what the DHT does beyond answering: a task runs once, on the
// "DhtLoop", sends its queries through the message loop and learns of their
// ends from it, never blocking a thread; Completed is raised once when it
// ends. Tasks live as long as the queries they wait for.
#pragma once

#include "platform/Event.hpp"

#include <chrono>
#include <memory>

namespace Kelvane::Dht {

class DhtTask : public std::enable_shared_from_this<DhtTask> {
public:
    virtual ~DhtTask() = default;

    Platform::Event<> Completed;
    bool Active() const { return active_; }

    virtual void Execute() = 0;

    // A query unanswered this long stops holding its task up: the task goes
    // on as if it had failed, and still takes its answer if one comes. A
    // node that left the network costs a lookup this, not the message loop's
    // time-out times every attempt.
    static constexpr std::chrono::seconds SlowQuery{2};

protected:
    DhtTask() = default;
    // Clears Active and raises Completed, once.
    virtual void RaiseComplete();

    bool active_ = false;
    bool completed_ = false;
};

} // namespace Kelvane::Dht
