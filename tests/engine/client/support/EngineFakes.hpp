// The engine's shared test fakes and loop helpers: one of each, used by the
// tests of every engine folder.
#pragma once

#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Kelvane::Testing {

// A tracker that answers nothing and remembers what it was told; its status
// and next update are what the test sets.
class RecordingTracker : public Client::Tracker::ITrackerManager {
public:
    using TorrentEvent = Client::Tracker::TorrentEvent;

    std::optional<Client::Tracker::TrackerState> Status = Client::Tracker::TrackerState::Ok;
    std::optional<std::chrono::steady_clock::time_point> Next;

    std::optional<Client::Tracker::TrackerState> PrimaryTrackerStatus() const override { return Status; }
    std::optional<std::chrono::steady_clock::time_point> NextUpdate() const override { return Next; }
    Platform::Task<> Announce(TorrentEvent clientEvent) override {
        std::lock_guard lock(mutex_);
        events_.push_back(clientEvent);
        return Platform::Task<>::Completed();
    }
    std::vector<TorrentEvent> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TorrentEvent> events_;
};

// Runs the work on the engine loop, where the engine's state lives, waits,
// and returns its result.
template <typename F> auto OnLoop(F work) {
    return Client::MainLoop::EngineLoop().QueueWaitJob(std::move(work));
}

// Polls the condition every few milliseconds until it holds; false when the
// limit passed first. Only for what nothing announces.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Collects one event's data as it is raised (on the event strand) and waits,
// with a bound, for a number of them.
template <typename Args> class EventLog {
public:
    template <typename Event> explicit EventLog(Event& event) : state_(std::make_shared<State>()) {
        const auto token = event.Subscribe([state = state_](const Args& args) {
            std::lock_guard lock(state->mutex);
            state->events.push_back(args);
            state->changed.notify_all();
        });
        unsubscribe_ = [&event, token] { event.Unsubscribe(token); };
    }
    // The records hold their torrent: kept past the test they would keep it alive.
    ~EventLog() {
        unsubscribe_();
        std::lock_guard lock(state_->mutex);
        state_->events.clear();
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    std::vector<Args> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, limit, [&] { return state_->events.size() >= count; });
        return state_->events;
    }
    std::vector<Args> Events() {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }

private:
    // Shared with the handler, which may run after the log is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Args> events;
    };
    std::shared_ptr<State> state_;
    std::function<void()> unsubscribe_;
};

} // namespace Kelvane::Testing
