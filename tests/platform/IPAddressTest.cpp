/*
 * Checks how addresses are parsed, built, compared, hashed and printed, and how address-and-port
 * pairs convert to and from Asio endpoints. Parsing, byte arrays and integers are separate ways
 * in, and the tests tie them together by expecting the same number, family and text from each
 * route. The shared constants such as Loopback and Any serve as reference values, so parsing must
 * leave them unchanged. Refused input is told apart by exception type, and in places by message or
 * parameter name.
 */
#include "platform/IPAddress.hpp"
#include "platform/Exceptions.hpp"
#include "platform/IPEndPoint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Kelvane::Platform::AddressFamily;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

TEST(IPAddressTest, ParsesDottedQuadsIntoTheClassicLayout) {
    struct Case {
        const char* text;
        std::int64_t value;
        const char* printed;
    };
    const Case cases[] = {
        {"192.168.1.20", 0x1401A8C0, "192.168.1.20"},
        {"127.0.0.1", 0x0100007F, "127.0.0.1"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"255.255.255.255", 0xFFFFFFFF, "255.255.255.255"},
        {"010.001.0.9", 0x0900010A, "10.1.0.9"}, // parts are decimal, leading zeros included
    };
    for (const auto& c : cases) {
        // Names the input in any failure below, since the loop shares one set of checks.
        SCOPED_TRACE(c.text);
        const IPAddress address = IPAddress::Parse(c.text);
        EXPECT_EQ(address.Address(), c.value);
        EXPECT_EQ(address.AddressFamily(), AddressFamily::InterNetwork);
        EXPECT_EQ(address.ToString(), c.printed);
        // This check is fatal because the next line dereferences the optional, which would be
        // undefined if it were empty.
        ASSERT_TRUE(address.HostName().has_value());
        EXPECT_EQ(*address.HostName(), c.text);
        EXPECT_EQ(address.GetHostName(), c.text);
    }
}

// Three kinds of refusal are kept apart: digits and dots that do not form four octets, text with a
// colon that is not the IPv6 loopback, and the empty string. "a:b" shows that the colon decides,
// even where the text is no IPv6 address. An exception of some other type leaves the loop and
// fails the test.
TEST(IPAddressTest, ParseRefusesWhatIsNoIPv4Address) {
    struct Case {
        const char* text;
        const char* message; // empty: any message
        // Unscoped, so the table can write Case::Format without naming the enum.
        enum { Format, NotSupported, Argument } kind;
    };
    const Case cases[] = {
        {"1.2.3", "", Case::Format}, // the resolver would read these shorthand forms
        {"256.1.1.1", "", Case::Format},
        {"3232235777", "", Case::Format},
        {"1.2.3.4.5", "", Case::Format},
        {"1..2.3", "", Case::Format},
        {"::2", "IP format is not supported", Case::NotSupported},
        {"fe80::1", "IP format is not supported", Case::NotSupported},
        {"a:b", "IP format is not supported", Case::NotSupported},
        {"", "", Case::Argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            IPAddress::Parse(c.text);
            // Reached only when Parse returned. The failure is not fatal, so the remaining inputs
            // are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const Kelvane::Platform::FormatException&) {
            EXPECT_EQ(c.kind, Case::Format);
        } catch (const Kelvane::Platform::NotSupportedException& e) {
            EXPECT_EQ(c.kind, Case::NotSupported);
            EXPECT_EQ(e.Message(), c.message);
        } catch (const Kelvane::Platform::ArgumentException&) {
            EXPECT_EQ(c.kind, Case::Argument);
        }
    }
}

TEST(IPAddressTest, ParseOfIPv6LoopbackGivesLoopbackWithoutTouchingTheShared) {
    for (const char* text : {"::1", "[::1]"}) {
        const IPAddress address = IPAddress::Parse(text);
        EXPECT_EQ(address, IPAddress::Loopback);
        EXPECT_EQ(address.GetHostName(), text);
    }
    // Parse must name a separate object. Had it put "::1" on the shared constant, every user of
    // Loopback would see that name; with none recorded, GetHostName falls back to the printed
    // address.
    EXPECT_FALSE(IPAddress::Loopback.HostName().has_value());
    EXPECT_EQ(IPAddress::Loopback.GetHostName(), "127.0.0.1");
}

// localhost comes from /etc/hosts: no query leaves the machine.
TEST(IPAddressTest, ParseResolvesHostNamesToIPv4AndKeepsTheName) {
    const IPAddress address = IPAddress::Parse("localhost");
    EXPECT_EQ(address, IPAddress::Loopback);
    EXPECT_EQ(address.AddressFamily(), AddressFamily::InterNetwork);
    EXPECT_EQ(address.GetHostName(), "localhost");
    // Printing uses the resolved number, not the name that was looked up.
    EXPECT_EQ(address.ToString(), "127.0.0.1");
}

// The 64-bit constructor accepts 0 to 0xFFFFFFFF and throws outside it. The 32-bit one has nothing
// to refuse, because every bit pattern is an address.
TEST(IPAddressTest, ConstructorsCheckTheRangeOnlyForTheWideValue) {
    // The nearest values outside the range, one below and one above.
    for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{0x100000000}}) {
        try {
            // The braces matter: with parentheses this statement would declare a new variable
            // called bad instead of building an address from the value.
            IPAddress{bad};
            ADD_FAILURE() << bad;
        } catch (const Kelvane::Platform::ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.ParamName(), "newAddress");
        }
    }
    EXPECT_EQ(IPAddress(std::int64_t{0xFFFFFFFF}), IPAddress::Broadcast);
    // -1 has all 32 bits set, so it must widen to 4294967295. Sign extension would give -1 and
    // break equality with Broadcast.
    EXPECT_EQ(IPAddress(std::int32_t{-1}).Address(), 0xFFFFFFFF); // the 32-bit value is unsigned
    EXPECT_EQ(IPAddress::None, IPAddress::Broadcast);
    EXPECT_EQ(IPAddress::Any.ToString(), "0.0.0.0");
}

// The length alone picks the family: 4 bytes make an IPv4 address and 16 an IPv6 one. The bytes
// are in network order, so 192 comes first and lands in the lowest byte of the number.
TEST(IPAddressTest, FromBytesTakesFourOrSixteenBytes) {
    const std::vector<std::uint8_t> v4 = {192, 168, 1, 20};
    const IPAddress a = IPAddress::FromBytes(v4);
    EXPECT_EQ(a.Address(), 0x1401A8C0);
    EXPECT_EQ(a.GetAddressBytes(), v4);

    const std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const IPAddress b = IPAddress::FromBytes(v6);
    EXPECT_EQ(b.AddressFamily(), AddressFamily::InterNetworkV6);
    EXPECT_EQ(b.GetAddressBytes(), v6);
    // The run of zero groups is shortened to "::" and leading zeros are dropped, so 0db8 prints as
    // db8.
    EXPECT_EQ(b.ToString(), "2001:db8::1");
    // An IPv6 address holds no IPv4 value, and must not pass for 0.0.0.0.
    EXPECT_NE(b, IPAddress::Any);
    EXPECT_EQ(b, IPAddress::FromBytes(v6));
    // Two IPv6 addresses must be compared by their bytes. Comparing only the IPv4 number would
    // make this pair look alike.
    EXPECT_NE(b, IPAddress::FromBytes(std::vector<std::uint8_t>(16, 0)));

    // Empty input and the lengths next to 4 and 16, so that a check such as "at least 4" would be
    // caught.
    for (const std::size_t length : {0u, 3u, 5u, 15u, 17u}) {
        try {
            IPAddress::FromBytes(std::vector<std::uint8_t>(length, 1));
            ADD_FAILURE() << length;
        } catch (const Kelvane::Platform::ArgumentException& e) {
            EXPECT_EQ(e.Message(), "Invalid address length");
        }
    }
}

// One side carries the name "localhost" and the other none, yet they are equal. Their hashes must
// then match too, or an unordered container could miss an entry stored under the other form.
TEST(IPAddressTest, EqualityIgnoresTheHostName) {
    const IPAddress parsed = IPAddress::Parse("localhost");
    EXPECT_TRUE(parsed.Equals(IPAddress::Loopback));
    EXPECT_EQ(std::hash<IPAddress>()(parsed), std::hash<IPAddress>()(IPAddress::Loopback));
    EXPECT_NE(IPAddress::Parse("127.0.0.2"), IPAddress::Loopback);
}

TEST(IPAddressTest, MulticastIsTheClassDRange) {
    const std::pair<const char*, bool> cases[] = {
        {"224.0.0.1", true},        {"239.192.152.143", true}, {"239.255.255.255", true},
        {"223.255.255.255", false}, {"240.0.0.0", false},      {"255.255.255.255", false},
        {"0.0.0.0", false},
    };
    for (const auto& [text, multicast] : cases)
        EXPECT_EQ(IPAddress::Parse(text).IsMulticast(), multicast) << text;
}

// The argument type selects the overload and so the number of bytes swapped, which is why the
// literals are typed. The expected values hold on a little-endian host, where network order is the
// reverse of memory order.
TEST(IPAddressTest, HostToNetworkOrderReversesTheBytes) {
    EXPECT_EQ(IPAddress::HostToNetworkOrder(std::int64_t{0x0102030405060708}),
              std::int64_t{0x0807060504030201});
    EXPECT_EQ(IPAddress::HostToNetworkOrder(std::int32_t{0x01020304}), std::int32_t{0x04030201});
    EXPECT_EQ(IPAddress::HostToNetworkOrder(std::int16_t{0x0102}), std::int16_t{0x0201});
}

TEST(IPEndPointTest, PrintsAddressColonPort) {
    EXPECT_EQ(IPEndPoint(IPAddress::Any, 0).ToString(), "0.0.0.0:0");
    EXPECT_EQ(IPEndPoint(IPAddress::Parse("10.0.0.1"), 6881).ToString(), "10.0.0.1:6881");
    // A default endpoint must equal Any with port 0 in print, not an empty text.
    EXPECT_EQ(IPEndPoint().ToString(), "0.0.0.0:0");
}

// Converting to Asio and back must lose neither address nor port, for TCP and UDP alike.
TEST(IPEndPointTest, ConvertsToAsioWithACheckedPort) {
    const IPEndPoint endpoint(IPAddress::Parse("10.0.0.1"), 6881);
    const auto tcp = endpoint.ToTcpEndpoint();
    EXPECT_EQ(tcp.address().to_string(), "10.0.0.1");
    EXPECT_EQ(tcp.port(), 6881);
    EXPECT_EQ(IPEndPoint::FromAsio(tcp), endpoint);
    EXPECT_EQ(IPEndPoint::FromAsio(endpoint.ToUdpEndpoint()), endpoint);

    // Just outside 0 to 65535. Narrowed to 16 bits without a check, they would silently become
    // ports 65535 and 0.
    for (const int port : {-1, 65536}) {
        try {
            IPEndPoint(IPAddress::Loopback, port).ToUdpEndpoint();
            ADD_FAILURE() << port;
        } catch (const Kelvane::Platform::ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.ParamName(), "port");
        }
    }

    // A peer reached through a dual-stack socket shows up as an IPv4 address.
    const asio::ip::tcp::endpoint mapped(asio::ip::make_address("::ffff:10.0.0.1"), 80);
    EXPECT_EQ(IPEndPoint::FromAsio(mapped), IPEndPoint(IPAddress::Parse("10.0.0.1"), 80));
    EXPECT_EQ(IPEndPoint::FromAsio(mapped).Address.AddressFamily(), AddressFamily::InterNetwork);
}

} // namespace
