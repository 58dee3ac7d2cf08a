// Sources and listeners share one subscription registry, so the delivery of
// EventSource lives here beside the subscriptions it walks.
#include "platform/EventListener.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Framework::Log {

namespace Detail {

// Lets Dispose wait for deliveries in progress without holding any lock while
// a listener runs.
struct ListenerGate {
    // Not owned. A snapshot in WriteEvent can keep the gate alive longer than the listener, so
    // this pointer is followed only after closed was found false and active was raised.
    EventListener* listener;
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;
    bool closed = false;

    explicit ListenerGate(EventListener* owner) : listener(owner) {}
};

} // namespace Detail

namespace {

using Detail::ListenerGate;

struct Subscription {
    const EventSource* source;
    std::shared_ptr<ListenerGate> gate;
    int level; // level number; LogAlways already turned into Verbose
};

using SubscriptionList = std::vector<Subscription>;

// The mutex guards the pointer, not the list's contents: a published list is never changed.
// Writers build a new list and swap it in, so WriteEvent can walk its snapshot unlocked.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<const SubscriptionList> subscriptions = std::make_shared<SubscriptionList>();
};

// Never destroyed, so that code logging while the process exits finds it intact.
Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

// Deliveries running on this thread, so that a listener disposing itself from
// inside its own notification does not wait for itself.
thread_local std::vector<const ListenerGate*> deliveringHere;

// Left at 0, LogAlways would pass only events of level 0 through the comparison in WriteEvent; as
// 5 it passes every named level.
int EffectiveLevel(EventLevel level) {
    return level == EventLevel::LogAlways ? static_cast<int>(EventLevel::Verbose) : static_cast<int>(level);
}

} // namespace

std::string_view ToString(EventLevel level) {
    switch (level) {
    case EventLevel::LogAlways:
        return "LogAlways";
    case EventLevel::Critical:
        return "Critical";
    case EventLevel::Error:
        return "Error";
    case EventLevel::Warning:
        return "Warning";
    case EventLevel::Informational:
        return "Informational";
    case EventLevel::Verbose:
        return "Verbose";
    }
    return "Unknown";
}

void EventSource::WriteEvent(int eventId, EventLevel level, std::string_view message) const noexcept {
    std::shared_ptr<const SubscriptionList> snapshot;
    {
        // Held just long enough to copy the pointer, so a listener may itself log or change
        // subscriptions during delivery.
        std::lock_guard lock(TheRegistry().mutex);
        snapshot = TheRegistry().subscriptions;
    }
    const EventWrittenEventArgs args{this, eventId, level, message};
    for (const auto& subscription : *snapshot) {
        if (subscription.source != this || static_cast<int>(level) > subscription.level)
            continue;
        ListenerGate& gate = *subscription.gate;
        {
            // The snapshot may still list a listener disposed since it was taken. Testing closed
            // and raising active under one lock means Dispose either sees this delivery and waits,
            // or has closed the gate first.
            std::lock_guard lock(gate.mutex);
            if (gate.closed)
                continue;
            ++gate.active;
        }
        // push_back can throw when memory runs out; the pop must then be skipped, or it would
        // remove an outer delivery's entry. The count below is lowered in either case.
        bool marked = false;
        try {
            deliveringHere.push_back(&gate);
            marked = true;
            gate.listener->OnEventWritten(args);
        } catch (...) {
            // A listener's failure must never reach the code that logged.
        }
        if (marked)
            deliveringHere.pop_back();
        std::lock_guard lock(gate.mutex);
        --gate.active;
        gate.idle.notify_all();
    }
}

namespace {

// Called with the registry locked.
void RecomputeLevel(const SubscriptionList& list, const EventSource* source, std::atomic<int>& level) {
    // With listeners at 2 and 4 the result is 4, so IsEnabled accepts Informational but not
    // Verbose. With none it stays -1, which rejects even LogAlways (0).
    int highest = -1;
    for (const auto& subscription : list)
        if (subscription.source == source)
            highest = std::max(highest, subscription.level);
    level.store(highest, std::memory_order_relaxed);
}

} // namespace

EventListener::EventListener() : gate_(std::make_shared<ListenerGate>(this)) {}

EventListener::~EventListener() {
    // Subclass parts are already gone here, so only the base version can run. After an earlier
    // Dispose it finds no subscriptions left to remove.
    EventListener::Dispose();
}

void EventListener::EnableEvents(EventSource& source, EventLevel level) {
    {
        std::lock_guard lock(gate_->mutex);
        if (gate_->closed)
            return;
    }
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto next = std::make_shared<SubscriptionList>();
    next->reserve(registry.subscriptions->size() + 1);
    // Dropping the old entry for this source and listener keeps at most one per pair, so a
    // repeated call changes the level instead of delivering twice.
    for (const auto& subscription : *registry.subscriptions)
        if (subscription.source != &source || subscription.gate != gate_)
            next->push_back(subscription);
    next->push_back({&source, gate_, EffectiveLevel(level)});
    RecomputeLevel(*next, &source, source.enabledLevel_);
    registry.subscriptions = std::move(next);
}

void EventListener::DisableEvents(EventSource& source) {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto next = std::make_shared<SubscriptionList>();
    for (const auto& subscription : *registry.subscriptions)
        if (subscription.source != &source || subscription.gate != gate_)
            next->push_back(subscription);
    RecomputeLevel(*next, &source, source.enabledLevel_);
    registry.subscriptions = std::move(next);
}

void EventListener::Dispose() {
    {
        auto& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        auto next = std::make_shared<SubscriptionList>();
        std::vector<const EventSource*> touched;
        for (const auto& subscription : *registry.subscriptions) {
            if (subscription.gate == gate_)
                touched.push_back(subscription.source);
            else
                next->push_back(subscription);
        }
        // A level is recomputed from the new list, because other listeners may still need the
        // source.
        for (const EventSource* source : touched)
            RecomputeLevel(*next, source, source->enabledLevel_);
        registry.subscriptions = std::move(next);
    }
    // Counts this thread's own nested deliveries to this listener. They cannot finish until
    // Dispose returns, so waiting for them would deadlock.
    const auto mine = static_cast<int>(std::count(deliveringHere.begin(), deliveringHere.end(), gate_.get()));
    std::unique_lock lock(gate_->mutex);
    gate_->closed = true;
    // Called from inside its own notification, mine is 1: with one more thread delivering, active
    // is 2 and the wait lasts until it drops to 1. Called from elsewhere, mine is 0 and all
    // deliveries must end.
    gate_->idle.wait(lock, [&] { return gate_->active <= mine; });
}

} // namespace Framework::Log
