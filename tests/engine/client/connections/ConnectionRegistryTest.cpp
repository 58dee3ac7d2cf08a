/*
 * Checks how ConnectionRegistry turns a Uri into a connection: the scheme picks a factory, and an
 * address that the factory cannot use gives null, while a missing argument throws. Factories are
 * registered through static calls, so one that a test adds stays in place for later tests in the
 * same process.
 */
#include "engine/client/connections/ConnectionRegistry.hpp"

#include "engine/client/connections/IPV4Connection.hpp"
#include "engine/client/connections/IPV6Connection.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

using Kelvane::Client::Connections::ConnectionRegistry;
using Kelvane::Client::Connections::IConnection;
using Kelvane::Client::Connections::IPV4Connection;
using Kelvane::Client::Connections::IPV6Connection;
using Kelvane::Platform::Uri;

TEST(ConnectionRegistryTest, TcpAddressGivesAnOutgoingIPv4ConnectionWithItsEndpoint) {
    const auto uri = Uri::Parse("tcp://127.0.0.5:6881");
    auto connection = ConnectionRegistry::Create(uri);
    // The cast gives null both for a null connection and for one of another type, so this one
    // assertion guards the dereferences below.
    ASSERT_NE(std::dynamic_pointer_cast<IPV4Connection>(connection), nullptr);
    EXPECT_FALSE(connection->IsIncoming());
    EXPECT_TRUE(connection->CanReconnect());
    ASSERT_TRUE(connection->Uri().has_value());
    EXPECT_EQ(*connection->Uri(), uri);
    ASSERT_TRUE(connection->EndPoint().has_value());
    EXPECT_EQ(connection->EndPoint()->ToString(), "127.0.0.5:6881");
    EXPECT_EQ(connection->AddressBytes(), (std::vector<std::uint8_t>{127, 0, 0, 5}));
}

TEST(ConnectionRegistryTest, HostNameIsNotLookedUpWhenTheConnectionIsMade) {
    // Made on the engine loop: the name waits for the connect, on the I/O pool.
    auto connection = ConnectionRegistry::Create(Uri::Parse("tcp://peer.invalid:6881"));
    // A name that cannot resolve still gives a connection; only its endpoint stays empty.
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->EndPoint().has_value());
}

TEST(ConnectionRegistryTest, Ipv6AddressGivesAnIPv6ConnectionWithZeroAddressBytes) {
    auto connection = ConnectionRegistry::Create(Uri::Parse("ipv6://[::1]:6881"));
    ASSERT_NE(std::dynamic_pointer_cast<IPV6Connection>(connection), nullptr);
    // The four bytes have room for an IPv4 address only, so an IPv6 connection reports zeros.
    EXPECT_EQ(connection->AddressBytes(), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(connection->EndPoint()->Port, 6881);
}

TEST(ConnectionRegistryTest, AddressesNoTransportTakesGiveNull) {
    // In turn: a scheme with no factory, an IPv4 address under ipv6, a host name under ipv6, and a
    // tcp address without a port.
    for (const char* text :
         {"udp://127.0.0.1:6881", "ipv6://127.0.0.1:6881", "ipv6://host.invalid:1", "tcp://127.0.0.1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ConnectionRegistry::Create(Uri::Parse(text)), nullptr);
    }
    // An empty optional is a caller's error and throws, unlike an address that cannot be used.
    EXPECT_THROW(ConnectionRegistry::Create(std::optional<Uri>()), Kelvane::Platform::ArgumentNullException);
}

TEST(ConnectionRegistryTest, RegisteringASchemeAddsOrReplacesItsTransport) {
    try {
        ConnectionRegistry::RegisterTypeForProtocol(
            "", [](const Uri&) { return std::shared_ptr<IConnection>(); });
        FAIL();
    } catch (const Kelvane::Platform::ArgumentException& e) {
        EXPECT_EQ(e.ParamName(), "protocol");
        EXPECT_STREQ(e.what(), "cannot be null or empty");
    }
    EXPECT_THROW(ConnectionRegistry::RegisterTypeForProtocol("x", nullptr),
                 Kelvane::Platform::ArgumentNullException);

    int made = 0;
    // This factory holds a reference to the local made, so it must not stay registered after the
    // test ends; the second registration below takes its place.
    ConnectionRegistry::RegisterTypeForProtocol("test", [&](const Uri& uri) -> std::shared_ptr<IConnection> {
        ++made;
        return std::make_shared<IPV4Connection>(uri);
    });
    ASSERT_NE(ConnectionRegistry::Create(Uri::Parse("test://127.0.0.1:1")), nullptr);
    ConnectionRegistry::RegisterTypeForProtocol(
        "test", [](const Uri&) -> std::shared_ptr<IConnection> { throw std::runtime_error("refused"); });
    // The factory's exception does not reach the caller: Create answers null. The count staying at
    // 1 shows that the first factory was replaced, not kept beside the second.
    EXPECT_EQ(ConnectionRegistry::Create(Uri::Parse("test://127.0.0.1:1")), nullptr);
    EXPECT_EQ(made, 1);
}
