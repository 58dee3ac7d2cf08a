#include "engine/client/runtime/Logger.hpp"

#include "engine/client/connections/IConnection.hpp"
#include "platform/Exceptions.hpp"
#include "platform/TraceListener.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace Kelvane::Client {

namespace {

using ListenerList = std::vector<std::shared_ptr<Framework::Log::TraceListener>>;

// The list is replaced, never changed in place, so a line is written to a
// snapshot with no lock held: a listener may log or remove itself.
struct Listeners {
    std::mutex mutex;
    std::shared_ptr<const ListenerList> list = std::make_shared<ListenerList>();
    std::atomic<bool> any{false}; // list is not empty: read without the lock
};

// Never destroyed: the loops and the I/O threads may still log while the
// process runs its static destructors.
Listeners& Instance() {
    static Listeners* const listeners = new Listeners;
    return *listeners;
}

std::int64_t TickMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void Logger::AddListener(std::shared_ptr<Framework::Log::TraceListener> listener) {
    if (!listener)
        throw Platform::ArgumentNullException("listener");
    auto& listeners = Instance();
    std::lock_guard lock(listeners.mutex);
    const auto& current = *listeners.list;
    if (std::find(current.begin(), current.end(), listener) != current.end())
        return;
    auto next = std::make_shared<ListenerList>(current);
    next->push_back(std::move(listener));
    listeners.list = std::move(next);
    listeners.any.store(true, std::memory_order_relaxed);
}

void Logger::RemoveListener(const std::shared_ptr<Framework::Log::TraceListener>& listener) {
    auto& listeners = Instance();
    std::lock_guard lock(listeners.mutex);
    auto next = std::make_shared<ListenerList>(*listeners.list);
    next->erase(std::remove(next->begin(), next->end(), listener), next->end());
    listeners.any.store(!next->empty(), std::memory_order_relaxed);
    listeners.list = std::move(next);
}

bool Logger::Listening() noexcept {
    return Instance().any.load(std::memory_order_relaxed);
}

void Logger::Log(const Connections::IConnection* connection, std::string_view text) {
    std::shared_ptr<const ListenerList> snapshot;
    {
        auto& listeners = Instance();
        std::lock_guard lock(listeners.mutex);
        snapshot = listeners.list;
    }
    if (snapshot->empty())
        return;

    std::string line = fmt::format("{}: ", TickMilliseconds());
    if (connection != nullptr) {
        if (const auto& uri = connection->Uri())
            line += uri->ToString();
        line += ' ';
    }
    line += text;

    for (const auto& listener : *snapshot) {
        // A listener that fails must not take the logging thread (often a
        // loop or an I/O handler) down with it.
        try {
            listener->WriteLine(line);
        } catch (...) {
        }
    }
}

} // namespace Kelvane::Client
