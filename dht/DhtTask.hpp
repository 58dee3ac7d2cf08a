// The base of what the DHT does beyond answering: a task runs once, on the
// "DhtLoop", sends its queries through the message loop and learns of their
// ends from it, never blocking a thread; Completed is raised once when it
// ends. Tasks live as long as the queries they wait for.
#pragma once

#include "platform/Event.hpp"

#include <memory>

namespace Kelvane::Dht {

class DhtTask : public std::enable_shared_from_this<DhtTask> {
public:
    virtual ~DhtTask() = default;

    Platform::Event<> Completed;
    bool Active() const { return active_; }

    virtual void Execute() = 0;

protected:
    DhtTask() = default;
    // Clears Active and raises Completed, once.
    virtual void RaiseComplete();

    bool active_ = false;
    bool completed_ = false;
};

} // namespace Kelvane::Dht
