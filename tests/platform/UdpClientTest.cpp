#include "platform/UdpClient.hpp"
#include "platform/Exceptions.hpp"
#include "tests/support/FreePort.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;
using Kelvane::Platform::UdpClient;

constexpr auto Limit = 10s;

IPEndPoint Local(const char* address, int port = 0) {
    return {IPAddress::Parse(address), port};
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Collects what reaches one client's handlers.
class Inbox {
public:
    explicit Inbox(UdpClient& client) {
        client.MessageReceived.Subscribe(
            [this](std::span<const std::uint8_t> datagram, const IPEndPoint& from) {
                std::lock_guard lock(mutex_);
                messages_.emplace_back(std::string(datagram.begin(), datagram.end()), from);
                changed_.notify_all();
            });
    }

    // The first message whose text is the one given; fails after the limit.
    IPEndPoint WaitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        IPEndPoint sender;
        const bool found = changed_.wait_for(lock, Limit, [&] {
            for (const auto& [message, from] : messages_)
                if (message == text) {
                    sender = from;
                    return true;
                }
            return false;
        });
        if (!found)
            throw std::runtime_error("no datagram \"" + text + "\" arrived");
        return sender;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, IPEndPoint>> messages_;
};

TEST(UdpClientTest, ExchangesDatagramsOnLoopback) {
    UdpClient a(Local("127.0.0.2"));
    UdpClient b(Local("127.0.0.3"));
    Inbox aInbox(a);
    Inbox bInbox(b);
    EXPECT_FALSE(a.BoundEndPoint().has_value());
    a.Start();
    b.Start();
    const IPEndPoint aBound = *a.BoundEndPoint();
    const IPEndPoint bBound = *b.BoundEndPoint();
    EXPECT_EQ(aBound.Address, IPAddress::Parse("127.0.0.2")); // a unicast address binds that address only
    EXPECT_NE(aBound.Port, 0);

    b.Send(Bytes("ping"), aBound);
    EXPECT_EQ(aInbox.WaitFor("ping"), bBound);
    a.Send(Bytes("pong"), bBound);
    EXPECT_EQ(bInbox.WaitFor("pong"), aBound);
}

// A handler subscribed after Start is not left deaf: a listener that adds one
// late would otherwise lose every datagram without a sign.
TEST(UdpClientTest, AHandlerAddedAfterStartReceivesToo) {
    UdpClient receiver(Local("127.0.0.2"));
    UdpClient sender(Local("127.0.0.3"));
    receiver.Start();
    Inbox late(receiver);
    sender.Send(Bytes("late"), *receiver.BoundEndPoint());
    late.WaitFor("late");
}

TEST(UdpClientTest, ClientsOfOneEndpointShareTheSocketUntilTheLastIsDisposed) {
    const IPEndPoint endpoint = Local("127.0.0.2", Kelvane::Testing::FreeUdpPort("127.0.0.2"));
    auto first = std::make_unique<UdpClient>(endpoint);
    auto second = std::make_unique<UdpClient>(endpoint);
    Inbox firstInbox(*first);
    Inbox secondInbox(*second);
    first->Start();
    second->Start(); // already bound: must not bind again
    EXPECT_EQ(first->BoundEndPoint(), endpoint);
    EXPECT_EQ(second->BoundEndPoint(), endpoint);

    UdpClient sender(Local("127.0.0.3"));
    sender.Send(Bytes("both"), endpoint);
    firstInbox.WaitFor("both");
    secondInbox.WaitFor("both");

    first.reset(); // the socket stays open for the other client
    sender.Send(Bytes("still"), endpoint);
    secondInbox.WaitFor("still");

    // With the last client gone the endpoint is free: a new client binds it
    // afresh and receives.
    second.reset();
    UdpClient again(endpoint);
    Inbox againInbox(again);
    again.Start();
    sender.Send(Bytes("again"), endpoint);
    againInbox.WaitFor("again");
}

// 127.255.255.255 is the loopback network's broadcast address: the kernel
// refuses it, like 255.255.255.255, unless the socket allows broadcasts.
TEST(UdpClientTest, SendsBroadcastsToAClientBoundToTheAnyAddress) {
    UdpClient receiver(IPEndPoint(IPAddress::Any, Kelvane::Testing::FreeUdpPort("0.0.0.0")));
    Inbox inbox(receiver);
    receiver.Start();
    EXPECT_EQ(receiver.BoundEndPoint()->Address, IPAddress::Any);

    Kelvane::Testing::LogCapture log;
    UdpClient sender(Local("127.0.0.4")); // never started: sends from an ephemeral port
    sender.Send(Bytes("hello all"),
                IPEndPoint(IPAddress::Parse("127.255.255.255"), receiver.LocalEndPoint().Port));
    inbox.WaitFor("hello all");
    EXPECT_EQ(log.Find("UdpClient.Send exception"), -1);
}

TEST(UdpClientTest, SendFailuresAreLoggedNotThrown) {
    Kelvane::Testing::LogCapture log;
    UdpClient client(Local("127.0.0.2"));
    client.Start();
    const std::vector<std::uint8_t> tooLarge(70000, 1); // more than one datagram holds
    client.Send(tooLarge, Local("127.0.0.3", 9));
    const auto lines = log.Lines();
    const int at = log.Find("UdpClient.Send exception");
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 2, static_cast<int>(lines.size()));
    EXPECT_FALSE(lines[at + 1].empty());
    EXPECT_EQ(lines[at + 2], "IPEndPoint:127.0.0.3:9");
}

TEST(UdpClientTest, AfterDisposeSendOnlyLogsAndStartIsRefused) {
    Kelvane::Testing::LogCapture log;
    UdpClient client(Local("127.0.0.2"));
    client.Dispose();
    client.Dispose();
    EXPECT_GE(log.Find("UdpClient.Dispose is called"), 0);
    client.Send(Bytes("x"), Local("127.0.0.3", 9));
    EXPECT_GE(log.Find("UdpClient.Send - datagramSocket is already disposed"), 0);
    EXPECT_EQ(log.Find("UdpClient.Send exception"), -1);
    EXPECT_THROW(client.Start(), Kelvane::Platform::ObjectDisposedException);
}

// A listener stops from inside its own handler; nothing may wait for itself.
TEST(UdpClientTest, AHandlerMayDisposeItsOwnClient) {
    auto client = std::make_unique<UdpClient>(Local("127.0.0.2"));
    std::promise<void> disposed;
    int calls = 0;
    client->MessageReceived.Subscribe([&](std::span<const std::uint8_t>, const IPEndPoint&) {
        if (++calls == 1) {
            client->Dispose();
            disposed.set_value();
        }
    });
    client->Start();
    UdpClient sender(Local("127.0.0.3"));
    sender.Send(Bytes("stop"), *client->BoundEndPoint());
    auto future = disposed.get_future();
    ASSERT_EQ(future.wait_for(Limit), std::future_status::ready);
    EXPECT_EQ(calls, 1);
}

TEST(UdpClientTest, BindConflictsReachTheCaller) {
    // A plain socket without SO_REUSEADDR holds the port.
    asio::io_context io;
    asio::ip::udp::socket holder(io, {asio::ip::make_address("127.0.0.2"), 0});
    UdpClient client(Local("127.0.0.2", holder.local_endpoint().port()));
    try {
        client.Start();
        FAIL() << "bound a port that is held";
    } catch (const Kelvane::Platform::SocketException& e) {
        EXPECT_EQ(e.Code(), std::errc::address_in_use);
    }
    EXPECT_FALSE(client.BoundEndPoint().has_value());
}

} // namespace
