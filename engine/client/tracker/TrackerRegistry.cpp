/*
 * Maps address schemes to the factories that build trackers. The table is a single shared instance
 * behind its own mutex, built on first use by Register or Create.
 */
#include "engine/client/tracker/TrackerRegistry.hpp"

#include "engine/client/tracker/HTTPTracker.hpp"
#include "engine/client/tracker/UdpTracker.hpp"
#include "platform/Exceptions.hpp"

#include <map>
#include <mutex>

namespace Kelvane::Client::Tracker {

namespace {

struct Kinds {
    std::mutex mutex;
    std::map<std::string, TrackerRegistry::Factory> factories;

    // The built-in kinds go in during construction, before Register can reach the table, so
    // registering "udp", "http" or "https" is refused.
    Kinds() {
        factories["udp"] = [](const Platform::Uri& uri) -> std::shared_ptr<Tracker> {
            return UdpTracker::Create(uri);
        };
        const auto http = [](const Platform::Uri& uri) -> std::shared_ptr<Tracker> {
            return HTTPTracker::Create(uri);
        };
        factories["http"] = http;
        factories["https"] = http;
    }
};

Kinds& Registry() {
    static Kinds kinds;
    return kinds;
}

} // namespace

void TrackerRegistry::Register(const std::string& protocol, Factory factory) {
    if (protocol.empty())
        throw Platform::ArgumentException("cannot be null or empty", "protocol");
    if (!factory)
        throw Platform::ArgumentNullException("trackerType");
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // emplace leaves an existing entry untouched, so a refused registration changes nothing.
    if (!registry.factories.emplace(protocol, std::move(factory)).second)
        throw Platform::ArgumentException("An item with the same key has already been added", "protocol");
}

std::shared_ptr<Tracker> TrackerRegistry::Create(const Platform::Uri& uri) {
    Factory factory;
    {
        auto& registry = Registry();
        std::lock_guard lock(registry.mutex);
        const auto found = registry.factories.find(uri.Scheme());
        if (found == registry.factories.end())
            return nullptr;
        // Copied so the factory runs after the lock is released; a slow one does not hold up other
        // callers, and one that registers a scheme does not deadlock.
        factory = found->second;
    }
    try {
        return factory(uri);
    } catch (...) {
        // A factory refuses an address by throwing, as UdpTracker::Create does for a missing port;
        // callers see that as null.
        return nullptr;
    }
}

} // namespace Kelvane::Client::Tracker
