/*
 * Exercises the socket wrapper over real loopback connections: connecting, sending, receiving,
 * closing and reporting errors. Start turns a callback-style call into a future and Await puts a
 * limit on the wait, so a lost completion becomes a failure rather than a hang. The fixture gives
 * its tests a connected client and server; the plain tests cover sockets that never connect.
 * Completions are expected on pool threads, with errors handed to the callback, while calls on a
 * disposed socket throw at once.
 */
#include "platform/Socket.hpp"
#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/SocketError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kelvane::Platform::AddressFamily;
using Kelvane::Platform::IoPool;
using Kelvane::Platform::IPEndPoint;
using Kelvane::Platform::ProtocolType;
using Kelvane::Platform::Socket;
using Kelvane::Platform::SocketError;
using Kelvane::Platform::SocketException;
using Kelvane::Platform::SocketFlags;
using Kelvane::Platform::SocketType;

constexpr auto Limit = 10s;

// Throws on timeout, which fails the test, and otherwise rethrows or returns what the future
// holds.
template <typename T> T Await(std::future<T>& future) {
    if (future.wait_for(Limit) != std::future_status::ready)
        throw std::runtime_error("operation did not complete in time");
    return future.get();
}

// The outcome of one Async call, with the thread it completed on.
struct Transfer {
    // Null when the operation succeeded.
    std::exception_ptr error;
    std::int32_t bytes = 0;
    bool onPool = false;
};

// The promise is shared because the callback may be copied, which a promise cannot be, and because
// it may run after the test has stopped waiting. The callback must run exactly once: a second
// set_value would throw.
std::future<Transfer> Start(auto&& begin) {
    auto promise = std::make_shared<std::promise<Transfer>>();
    auto future = promise->get_future();
    begin([promise](std::exception_ptr error, std::int32_t bytes) {
        // IsPoolThread is asked inside the callback, so it tells where the completion ran and not
        // where the call was made.
        promise->set_value({error, bytes, IoPool::IsPoolThread()});
    });
    return future;
}

// Receive with a bound on the wait.
std::int32_t ReceiveWithin(Socket& socket, std::span<std::uint8_t> buffer,
                           SocketFlags flags = SocketFlags::None) {
    auto future = Start([&](auto callback) { socket.ReceiveAsync(buffer, flags, callback); });
    const Transfer result = Await(future);
    // Turns the error passed to the callback back into an exception, so callers can simply compare
    // the count.
    if (result.error)
        std::rethrow_exception(result.error);
    return result.bytes;
}

std::unique_ptr<Socket> NewSocket() {
    return std::make_unique<Socket>(AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
}

// Gives bytes whose position can be recognised. Without the i / 251 term the sequence would repeat
// every 256 bytes and a lost block of that size could go unnoticed. With seed 3, index 0 gives 3
// but index 256 gives 3 + 1792 + 1 = 1796, which is 4 modulo 256.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// A connected pair on 127.0.0.1: the client dialled out through Socket, the
// server accepted on a context of its own and wrapped with FromStreamSocket,
// as the peer listener does.
class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        asio::io_context io;
        // Port 0 lets the system choose a free port; local_endpoint tells the client which one.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket accepted(io);
        bool acceptDone = false;
        asio::error_code acceptError;
        // Only queues the accept. The handler runs inside run_for below, on this thread, so it can
        // safely use these locals by reference.
        acceptor.async_accept(accepted, [&](const asio::error_code& error) {
            acceptError = error;
            acceptDone = true;
        });

        client = NewSocket();
        auto promise = std::make_shared<std::promise<std::pair<std::exception_ptr, bool>>>();
        auto connected = promise->get_future();
        // The connect proceeds on the pool, leaving this thread free to drive the accept.
        client->ConnectAsync(IPEndPoint::FromAsio(acceptor.local_endpoint()),
                             [promise](std::exception_ptr error) {
                                 promise->set_value({error, IoPool::IsPoolThread()});
                             });
        // Returns as soon as the accept has finished, because the context then has no work left;
        // the limit matters only if nobody connects.
        io.run_for(Limit);
        ASSERT_TRUE(acceptDone);
        ASSERT_FALSE(acceptError) << acceptError.message();
        const auto [error, onPool] = Await(connected);
        ASSERT_FALSE(error);
        EXPECT_TRUE(onPool);
        // The local context is destroyed when SetUp returns, so the server must not depend on it
        // from here on.
        server = Socket::FromStreamSocket(std::move(accepted));
    }

    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;
};

TEST_F(SocketPairTest, ExchangesBytesAndKnowsItsEndpoints) {
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(server->Connected());
    EXPECT_EQ(server->AddressFamily(), AddressFamily::InterNetwork);
    EXPECT_EQ(server->SocketType(), SocketType::Stream);
    EXPECT_EQ(server->ProtocolType(), ProtocolType::Tcp);
    // The accepted side records its peer; an outgoing socket records none.
    ASSERT_TRUE(server->RemoteEndPoint().has_value());
    // The same address and port seen from both ends: the client's local endpoint is the server's
    // remote one.
    EXPECT_EQ(*server->RemoteEndPoint(), client->LocalEndPoint());
    EXPECT_FALSE(client->RemoteEndPoint().has_value());

    const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(client->Send(ping), 4);
    std::vector<std::uint8_t> received(4);
    EXPECT_EQ(server->Receive(received), 4);
    EXPECT_EQ(received, ping);

    const std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g', '!'};
    // The async calls take views of pong and back, so both vectors have to outlive the operations;
    // the two Awaits come before back is examined.
    auto sent = Start([&](auto callback) { server->SendAsync(pong, callback); });
    std::vector<std::uint8_t> back(5);
    auto read = Start([&](auto callback) { client->ReceiveAsync(back, SocketFlags::None, callback); });
    const Transfer s = Await(sent);
    const Transfer r = Await(read);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.bytes, 5);
    EXPECT_TRUE(s.onPool);
    EXPECT_EQ(r.bytes, 5);
    EXPECT_TRUE(r.onPool);
    EXPECT_EQ(back, pong);
}

TEST_F(SocketPairTest, ReceiveWaitsForTheWholeCountUnlessPartial) {
    const auto data = Pattern(100, 3);
    std::vector<std::uint8_t> whole(100);
    // Started before anything is sent, so the receive has to gather its 100 bytes from two
    // separate arrivals of 40 and 60.
    auto read = Start([&](auto callback) { server->ReceiveAsync(whole, SocketFlags::None, callback); });
    client->Send(std::span(data).first(40));
    std::this_thread::sleep_for(50ms); // lets the first 40 bytes arrive on their own
    client->Send(std::span(data).subspan(40));
    EXPECT_EQ(Await(read).bytes, 100);
    EXPECT_EQ(whole, data);

    std::vector<std::uint8_t> some(100);
    client->Send(std::span(data).first(40));
    // Partial returns with what has arrived. Without the flag this call would keep waiting for the
    // other 60 bytes.
    EXPECT_EQ(ReceiveWithin(*server, some, SocketFlags::Partial), 40);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 40, some.begin()));
}

TEST_F(SocketPairTest, ReceiveAtTheEndOfTheStreamGivesWhatArrivedThenZero) {
    const auto data = Pattern(30, 9);
    client->Send(data);
    // Closing right after the send must not discard the 30 bytes already handed over; the server
    // still reads them before the end of the stream.
    client->Close();
    EXPECT_FALSE(client->Connected());
    std::vector<std::uint8_t> buffer(100);
    // The stream ends before 100 bytes arrive, so a short count is returned instead of an error.
    EXPECT_EQ(ReceiveWithin(*server, buffer), 30);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(ReceiveWithin(*server, buffer), 0);
    // Asked again on purpose: the end of the stream is a lasting state, not a one-time report.
    EXPECT_EQ(ReceiveWithin(*server, buffer), 0);
}

// Both directions at once: one send and one receive outstanding per socket.
TEST_F(SocketPairTest, CarriesLargeTransfersBothWaysAtOnce) {
    constexpr std::size_t size = 4 << 20;
    // Different seeds, so data delivered in the wrong direction would not match.
    const auto up = Pattern(size, 1);
    const auto down = Pattern(size, 2);
    std::vector<std::uint8_t> upReceived(size);
    std::vector<std::uint8_t> downReceived(size);
    // All four operations start before any is awaited. Waiting for a send with no reader running
    // could block for good once the socket buffers, far from unlimited, are full.
    auto sendUp = Start([&](auto callback) { client->SendAsync(up, callback); });
    auto sendDown = Start([&](auto callback) { server->SendAsync(down, callback); });
    auto readUp =
        Start([&](auto callback) { server->ReceiveAsync(upReceived, SocketFlags::None, callback); });
    auto readDown =
        Start([&](auto callback) { client->ReceiveAsync(downReceived, SocketFlags::None, callback); });
    EXPECT_EQ(Await(sendUp).bytes, static_cast<std::int32_t>(size));
    EXPECT_EQ(Await(sendDown).bytes, static_cast<std::int32_t>(size));
    EXPECT_EQ(Await(readUp).bytes, static_cast<std::int32_t>(size));
    EXPECT_EQ(Await(readDown).bytes, static_cast<std::int32_t>(size));
    EXPECT_TRUE(upReceived == up);
    EXPECT_TRUE(downReceived == down);
}

// Disposing must still complete the pending receive, or its waiter would never wake. It looks like
// the end of the stream: no error and a count of 0.
TEST_F(SocketPairTest, DisposeEndsAnOutstandingReceiveWithZero) {
    std::vector<std::uint8_t> buffer(10);
    auto read = Start([&](auto callback) { server->ReceiveAsync(buffer, SocketFlags::None, callback); });
    server->Dispose();
    const Transfer r = Await(read);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.bytes, 0);
    // The peer sees the end of the stream.
    EXPECT_EQ(ReceiveWithin(*client, buffer), 0);
}

TEST(SocketTest, SendAndReceiveBeforeConnectingFailWithNotConnected) {
    auto socket = NewSocket();
    std::vector<std::uint8_t> buffer(8);
    // Each lambda has its own type, so std::function is needed to hold them in one array.
    const std::function<std::future<Transfer>()> operations[] = {
        [&] { return Start([&](auto callback) { socket->SendAsync(buffer, callback); }); },
        [&] {
            return Start([&](auto callback) { socket->ReceiveAsync(buffer, SocketFlags::None, callback); });
        },
    };
    for (const auto& operation : operations) {
        auto future = operation();
        const Transfer result = Await(future);
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.onPool); // reported from the pool, never from inside the call
        try {
            std::rethrow_exception(result.error);
        } catch (const SocketException& e) {
            EXPECT_EQ(e.Code(), SocketError::NotConnected);
            // The same code must match as the library's own value, as the raw number and as the
            // portable condition, so callers may test whichever they use.
            EXPECT_EQ(e.Code().value(), 10057);
            EXPECT_EQ(e.Code(), std::errc::not_connected);
        }
    }
    // The synchronous call has no callback to report to, so it throws to its caller.
    EXPECT_THROW(socket->Send(buffer), SocketException);
}

TEST(SocketTest, ConnectToAClosedPortCarriesTheSystemErrorCode) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Read while the acceptor is still open, since a closed one has no local endpoint to give.
    // Closing it then leaves a real port on which nothing listens.
    const auto closed = IPEndPoint::FromAsio(acceptor.local_endpoint());
    acceptor.close();

    auto socket = NewSocket();
    try {
        socket->Connect(closed);
        FAIL() << "connected to a closed port";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Code(), std::errc::connection_refused);
        // Connection errors keep the operating system's category, and compare with std::errc
        // through its mapping.
        EXPECT_EQ(e.Code().category(), std::system_category());
    }
    EXPECT_FALSE(socket->Connected());
}

TEST(SocketTest, DisposeIsIdempotentAndRefusesLaterOperations) {
    auto socket = NewSocket();
    socket->Dispose();
    // The second call must do nothing and must not throw.
    socket->Dispose();
    EXPECT_TRUE(socket->Disposed());
    EXPECT_FALSE(socket->Connected());
    std::vector<std::uint8_t> buffer(4);
    // The null callbacks show that the refusal comes from the call itself and is not delivered
    // later.
    EXPECT_THROW(socket->ConnectAsync(IPEndPoint(Kelvane::Platform::IPAddress::Loopback, 1), nullptr),
                 Kelvane::Platform::ObjectDisposedException);
    EXPECT_THROW(socket->SendAsync(buffer, nullptr), Kelvane::Platform::ObjectDisposedException);
    EXPECT_THROW(socket->ReceiveAsync(buffer, SocketFlags::None, nullptr),
                 Kelvane::Platform::ObjectDisposedException);
}

TEST(SocketTest, WrappingASocketThatIsNotConnectedGivesNoEndpoint) {
    asio::io_context io;
    // This Asio socket was never opened, so it has no peer to ask for. Wrapping it must leave the
    // remote endpoint empty rather than throw.
    auto wrapped = Socket::FromStreamSocket(asio::ip::tcp::socket(io));
    EXPECT_FALSE(wrapped->Connected());
    EXPECT_FALSE(wrapped->RemoteEndPoint().has_value());
}

} // namespace
