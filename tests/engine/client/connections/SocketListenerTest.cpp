/*
 * Runs real TCP connections over loopback addresses between a listener and connections made by the
 * registry, and checks status changes, accepted peers, transfers and failures. Connect and
 * Transfer turn the callback calls of NetworkIO into blocking ones through an Outcome.
 * ListeningFixture starts a listener whose event fills accepted, and its Dial makes an outgoing
 * connection that is not yet connected. A test therefore dials, calls Connect, and waits for
 * accepted before it touches the incoming end.
 */
#include "engine/client/connections/SocketListener.hpp"

#include "engine/client/connections/ConnectionRegistry.hpp"
#include "engine/client/connections/IPV4Connection.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "tests/engine/client/connections/ScriptedConnection.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace ConnectionTesting;
using Kelvane::Client::Peer;
using Kelvane::Client::RateLimiter;
using Kelvane::Client::Connections::ConnectionReceivedEventArgs;
using Kelvane::Client::Connections::ConnectionRegistry;
using Kelvane::Client::Connections::IConnection;
using Kelvane::Client::Connections::IPV4Connection;
using Kelvane::Client::Connections::ListenerStatus;
using Kelvane::Client::Connections::NetworkIO;
using Kelvane::Client::Connections::SocketListener;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;
using Kelvane::Platform::Uri;

namespace {

using Result = std::pair<bool, int>;
using Accepted = std::pair<std::shared_ptr<Peer>, std::shared_ptr<IConnection>>;

// Each test listens on an address of its own, so tests never meet.
IPEndPoint Local(int lastOctet, int port = 0) {
    // Port 0 leaves the choice to the system; the port really bound is read from the listener's
    // EndPoint after Start.
    return IPEndPoint(IPAddress::Parse("127.0.0." + std::to_string(lastOctet)), port);
}

// Since 13 is odd, the values repeat only after 256 bytes (1, 14, 27, ...), so lost or shifted
// data shows up in a comparison unless the shift is a multiple of 256.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return bytes;
}

// The pair holds the success flag and the count, which is 0 for a connect.
Result Connect(const std::shared_ptr<IConnection>& connection) {
    Outcome<Result> done;
    NetworkIO::EnqueueConnect(connection, [done](bool ok, int count) { done.Set({ok, count}); });
    EXPECT_TRUE(done.Wait());
    return done.Get();
}

// Blocks until the whole span is transferred or has failed, which also keeps the caller's bytes in
// place while they are in use. A transfer that needs the other end to act at the same time must
// have that end queued beforehand.
Result Transfer(bool send, const std::shared_ptr<IConnection>& connection, std::span<std::uint8_t> bytes,
                const std::shared_ptr<Kelvane::Client::IRateLimiter>& limiter = nullptr) {
    Outcome<Result> done;
    auto callback = [done](bool ok, int count) { done.Set({ok, count}); };
    if (send)
        NetworkIO::EnqueueSend(connection, bytes, limiter, nullptr, nullptr, callback);
    else
        NetworkIO::EnqueueReceive(connection, bytes, limiter, nullptr, nullptr, callback);
    EXPECT_TRUE(done.Wait());
    return done.Get();
}

// A listener on its own address, with every accepted connection collected.
struct ListeningFixture {
    explicit ListeningFixture(int lastOctet) : listener(std::make_shared<SocketListener>(Local(lastOctet))) {
        // The handle is copied into the subscription, so a late event still has valid state to
        // write to. Outcome keeps the first value, so later connections don't replace the first
        // one accepted.
        listener->ConnectionReceived.Subscribe([accepted = accepted](const ConnectionReceivedEventArgs& e) {
            accepted.Set({e.Peer(), e.Connection()});
        });
        // Started after the subscription, so that no early connection is missed.
        listener->Start();
    }
    ~ListeningFixture() { listener->Stop(); }

    // Uses the endpoint the listener reports, with the real port; after Stop this is how a test
    // dials a port nobody listens on.
    std::shared_ptr<IConnection> Dial() {
        auto connection = ConnectionRegistry::Create(Uri::Parse("tcp://" + listener->EndPoint().ToString()));
        EXPECT_NE(connection, nullptr);
        return connection;
    }

    std::shared_ptr<SocketListener> listener;
    Outcome<Accepted> accepted;
};

} // namespace

TEST(SocketListenerTest, FactoryAndListenerMakeAConnectedPair) {
    ListeningFixture fixture(61);
    ASSERT_EQ(fixture.listener->Status(), ListenerStatus::Listening);
    ASSERT_NE(fixture.listener->EndPoint().Port, 0); // port 0 bound a free one, reported back

    auto outgoing = fixture.Dial();
    ASSERT_EQ(Connect(outgoing), Result(true, 0));
    // The outgoing side can finish connecting before the listener has raised its event, so the
    // accepted end needs a wait of its own.
    ASSERT_TRUE(fixture.accepted.Wait());
    auto [peer, incoming] = fixture.accepted.Get();

    ASSERT_NE(std::dynamic_pointer_cast<IPV4Connection>(incoming), nullptr);
    EXPECT_TRUE(incoming->IsIncoming());
    EXPECT_FALSE(incoming->CanReconnect());
    // The incoming connection carries no URI; the address of the remote end is found in the peer's
    // ConnectionUri, which has to match the connection's EndPoint.
    EXPECT_FALSE(incoming->Uri().has_value());
    EXPECT_EQ(peer->PeerId, "");
    EXPECT_EQ(peer->AllowedEncryption, Kelvane::Client::Encryption::EncryptionTypes::All);
    EXPECT_EQ(peer->ConnectionUri.Scheme(), "tcp");
    ASSERT_TRUE(incoming->EndPoint().has_value());
    EXPECT_EQ(peer->ConnectionUri.Host(), incoming->EndPoint()->Address.ToString());
    EXPECT_EQ(peer->ConnectionUri.Port(), incoming->EndPoint()->Port);
    EXPECT_EQ(incoming->AddressBytes(), incoming->EndPoint()->Address.GetAddressBytes());

    // Both ways, more than one read-ahead's worth, in one transfer each.
    auto bytes = Pattern(200000);
    std::vector<std::uint8_t> received(bytes.size());
    Outcome<Result> receiving;
    // Queued before the send because Transfer blocks: 200000 bytes may not fit in the socket
    // buffers, and without a reader the send could not finish.
    NetworkIO::EnqueueReceive(incoming, received, nullptr, nullptr, nullptr, [receiving](bool ok, int count) {
        receiving.Set({ok, count});
    });
    EXPECT_EQ(Transfer(true, outgoing, bytes), Result(true, 200000));
    ASSERT_TRUE(receiving.Wait());
    EXPECT_EQ(receiving.Get(), Result(true, 200000));
    EXPECT_EQ(received, bytes);

    std::vector<std::uint8_t> small = {1, 2, 3, 4, 5};
    std::vector<std::uint8_t> back(5);
    // Five bytes fit in the socket buffers, so here the send can complete before the receive is
    // queued.
    EXPECT_EQ(Transfer(true, incoming, small), Result(true, 5));
    EXPECT_EQ(Transfer(false, outgoing, back), Result(true, 5));
    EXPECT_EQ(back, small);

    // The peer goes: the receive fails, and writing into the closed stream
    // fails too instead of ending the process with SIGPIPE.
    Outcome<Result> ended;
    std::vector<std::uint8_t> more(10);
    // This receive is already waiting when the other end is disposed, so it checks that a pending
    // operation is completed and not left hanging.
    NetworkIO::EnqueueReceive(outgoing, more, nullptr, nullptr, nullptr, [ended](bool ok, int count) {
        ended.Set({ok, count});
    });
    incoming->Dispose();
    ASSERT_TRUE(ended.Wait());
    EXPECT_EQ(ended.Get(), Result(false, 0));
    bool sendFailed = false;
    // The first sends after the close may still succeed, since the system can accept bytes before
    // it learns that the other end is gone. Hence up to 50 attempts, ending at the first failure.
    for (int attempt = 0; attempt < 50 && !sendFailed; ++attempt)
        sendFailed = !Transfer(true, outgoing, bytes).first;
    EXPECT_TRUE(sendFailed);
    outgoing->Dispose();
}

TEST(SocketListenerTest, PortInUseEndsInPortNotFreeWithoutAnException) {
    ListeningFixture first(62);
    // Takes the endpoint with the port the first listener really got, so the two collide.
    auto second = std::make_shared<SocketListener>(first.listener->EndPoint());
    int changes = 0;
    second->StatusChanged.Subscribe([&] { ++changes; });
    EXPECT_NO_THROW(second->Start());
    EXPECT_EQ(second->Status(), ListenerStatus::PortNotFree);
    EXPECT_EQ(changes, 1);
}

TEST(SocketListenerTest, StoppedListenerRefusesConnectionsAndCanStartAgain) {
    ListeningFixture fixture(63);
    int changes = 0;
    // Subscribed after the fixture has started its listener, so the single change counted below is
    // the one from Stop.
    fixture.listener->StatusChanged.Subscribe([&] { ++changes; });
    const auto endpoint = fixture.listener->EndPoint();
    fixture.listener->Stop();
    EXPECT_EQ(fixture.listener->Status(), ListenerStatus::NotListening);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Connect(fixture.Dial()).first, false);

    // The same port again at once (the address is reusable).
    fixture.listener->Start();
    EXPECT_EQ(fixture.listener->Status(), ListenerStatus::Listening);
    // The restart has to keep the port chosen the first time and not pick another free one.
    EXPECT_EQ(fixture.listener->EndPoint(), endpoint);
    auto outgoing = fixture.Dial();
    EXPECT_EQ(Connect(outgoing), Result(true, 0));
    EXPECT_TRUE(fixture.accepted.Wait());
    outgoing->Dispose();
}

TEST(SocketListenerTest, HostNameIsResolvedWhenDialled) {
    // Listens on the loopback address itself, not on one of the per-test addresses, because that
    // is where localhost has to lead.
    auto listener = std::make_shared<SocketListener>(IPEndPoint(IPAddress::Loopback, 0));
    listener->Start();
    ASSERT_EQ(listener->Status(), ListenerStatus::Listening);
    auto connection = ConnectionRegistry::Create(
        Uri::Parse("tcp://localhost:" + std::to_string(listener->EndPoint().Port)));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(Connect(connection), Result(true, 0));
    // The URI held just a name, so the address checked here comes from resolving it.
    ASSERT_TRUE(connection->EndPoint().has_value());
    EXPECT_EQ(connection->EndPoint()->Address, IPAddress::Loopback);
    connection->Dispose();
    listener->Stop();

    // Names under .invalid are reserved and never resolve; the failure must arrive through the
    // callback as false, not as an exception.
    auto nowhere = ConnectionRegistry::Create(Uri::Parse("tcp://peer.invalid:6881"));
    EXPECT_EQ(Connect(nowhere).first, false);
}

TEST(SocketListenerTest, RateLimitedTransferProgressesAsTheBudgetIsRefilled) {
    ListeningFixture fixture(64);
    auto outgoing = fixture.Dial();
    ASSERT_EQ(Connect(outgoing), Result(true, 0));
    ASSERT_TRUE(fixture.accepted.Wait());
    auto incoming = fixture.accepted.Get().second;

    // A budget of a few chunks a refill: the 64 KiB must wait for refills.
    auto limiter = std::make_shared<RateLimiter>();
    limiter->UpdateChunks(21600, 0);
    auto bytes = Pattern(65536);
    std::vector<std::uint8_t> received(bytes.size());
    Outcome<Result> sent;
    // The receiving end has no limiter and keeps emptying the socket, so the sender's budget is
    // what holds the transfer back.
    NetworkIO::EnqueueReceive(incoming, received, nullptr, nullptr, nullptr, [](bool, int) {});
    NetworkIO::EnqueueSend(outgoing, bytes, limiter, nullptr, nullptr, [sent](bool ok, int count) {
        sent.Set({ok, count});
    });
    bool waited = false;
    // Polls without blocking, then sleeps 20 ms and refills. 500 rounds bound the loop at about 10
    // seconds.
    for (int refill = 0; refill < 500 && !sent.Wait(std::chrono::seconds(0)); ++refill) {
        // Sampled before the refill, which may release the queued transfer. Without one such
        // sighting the test would also pass if the limiter were ignored.
        waited = waited || NetworkIO::QueuedTransfers() > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        limiter->UpdateChunks(21600, 0);
    }
    ASSERT_TRUE(sent.Wait());
    EXPECT_EQ(sent.Get(), Result(true, 65536));
    EXPECT_TRUE(waited);
    outgoing->Dispose();
    incoming->Dispose();
}
