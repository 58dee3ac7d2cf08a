/*
 * Turns a URI scheme into a connection through one process-wide table of factories, filled with
 * the built-in transports on first use. Registration and lookup share the table's mutex, but the
 * chosen factory runs after it is released. An unknown scheme and a factory that throws look the
 * same to the caller: null.
 */
#include "engine/client/connections/ConnectionRegistry.hpp"

#include "engine/client/connections/HttpConnection.hpp"
#include "engine/client/connections/IPV4Connection.hpp"
#include "engine/client/connections/IPV6Connection.hpp"
#include "platform/Exceptions.hpp"

#include <map>
#include <mutex>

namespace Kelvane::Client::Connections {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ConnectionRegistry::Factory, std::less<>> factories;

    Registry() {
        factories["tcp"] = [](const Platform::Uri& uri) -> std::shared_ptr<IConnection> {
            return std::make_shared<IPV4Connection>(uri);
        };
        factories["ipv6"] = [](const Platform::Uri& uri) -> std::shared_ptr<IConnection> {
            return std::make_shared<IPV6Connection>(uri);
        };
        // A web seed: the creator gives it its torrent (HttpConnection::SetTorrent).
        for (const char* scheme : {"http", "https"})
            factories[scheme] = [](const Platform::Uri& uri) -> std::shared_ptr<IConnection> {
                return std::make_shared<HttpConnection>(uri);
            };
    }
};

// A function-local static is built once, on the first call and even with threads racing, so
// registering from another file's static initialiser works too.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

void ConnectionRegistry::RegisterTypeForProtocol(const std::string& protocol, Factory connectionType) {
    if (protocol.empty())
        throw Platform::ArgumentException("cannot be null or empty", "protocol");
    if (!connectionType)
        throw Platform::ArgumentNullException("connectionType");
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    // Assignment replaces an existing entry; a Create that has already copied the old factory
    // still uses it.
    registry.factories[protocol] = std::move(connectionType);
}

std::shared_ptr<IConnection> ConnectionRegistry::Create(const Platform::Uri& connectionUrl) {
    Factory factory;
    {
        auto& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        auto found = registry.factories.find(connectionUrl.Scheme());
        if (found == registry.factories.end())
            return nullptr;
        // Copied, not referenced: the entry may be replaced once the lock is gone, and a factory
        // that calls back into the registry would deadlock if run under this non-recursive mutex.
        factory = found->second;
    }
    try {
        return factory(connectionUrl);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<IConnection> ConnectionRegistry::Create(const std::optional<Platform::Uri>& connectionUrl) {
    if (!connectionUrl)
        throw Platform::ArgumentNullException("connectionUrl");
    return Create(*connectionUrl);
}

} // namespace Kelvane::Client::Connections
