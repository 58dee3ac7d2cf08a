// Makes a peer's connection from nothing but its address: the URI's scheme
// picks the transport ("tcp" IPV4Connection, "ipv6" IPV6Connection, "http"
// and "https" HttpConnection, the web seed). Used on the engine loop to
// dial known peers; making a connection never touches the network (a host
// name is resolved when the connection is dialled).
#pragma once

#include "engine/client/connections/IConnection.hpp"
#include "platform/Uri.hpp"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace Kelvane::Client::Connections {

class ConnectionRegistry {
public:
    using Factory = std::function<std::shared_ptr<IConnection>(const Platform::Uri& uri)>;

    // Adds or replaces the transport of a scheme (exact, case-sensitive). An
    // empty protocol is an ArgumentException "cannot be null or empty"
    // ("protocol"); an empty factory an ArgumentNullException "connectionType".
    static void RegisterTypeForProtocol(const std::string& protocol, Factory connectionType);
    template <typename T>
    requires std::is_base_of_v<IConnection, T> && std::is_constructible_v<T, const Platform::Uri&>
    static void RegisterTypeForProtocol(const std::string& protocol) {
        RegisterTypeForProtocol(protocol, [](const Platform::Uri& uri) -> std::shared_ptr<IConnection> {
            return std::make_shared<T>(uri);
        });
    }

    // The connection for the address, or null when its scheme has no
    // transport or the transport refuses the address (no failure escapes).
    static std::shared_ptr<IConnection> Create(const Platform::Uri& connectionUrl);
    // The same for an address that may be absent: none is an
    // ArgumentNullException "connectionUrl".
    static std::shared_ptr<IConnection> Create(const std::optional<Platform::Uri>& connectionUrl);

    ConnectionRegistry() = delete;
};

} // namespace Kelvane::Client::Connections
