// Local peer discovery on loopback: crafted datagrams sent to a listener on
// 127.0.0.1, and the sender's announces caught by a plain socket. The group
// itself is only used inside network namespaces (the integration test).
#include "nat/LocalPeerListener.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "nat/LocalPeerAnnounce.hpp"
#include "nat/LocalPeerManager.hpp"
#include "tests/engine/client/support/EngineTestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing::Engine;
using NAT::LocalPeerAnnounce;

// A datagram socket on a loopback address, closed with the object.
class LoopbackSocket {
public:
    // Binds to a chosen loopback address because a receiver sees that address as the source of the
    // datagrams, so the tests can tell senders apart. Port 0 leaves the choice of port to the
    // system, and Port() then reads it back.
    explicit LoopbackSocket(const std::string& address, int port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind " + address);
    }
    ~LoopbackSocket() { ::close(fd_); }
    // Asks the socket rather than remembering the constructor's argument, which may have been 0.
    // The port arrives in network byte order, hence ntohs.
    int Port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    void SendTo(const std::string& text, int port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The datagrams that arrive within the time.
    std::vector<std::string> Receive(std::chrono::milliseconds within) const {
        std::vector<std::string> datagrams;
        // Fixed once, before the loop, so that an arriving datagram does not lengthen the wait.
        // The whole time is used up even after a datagram has come, which is what lets a caller
        // assert that no second one followed.
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[2048];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watch{fd_, POLLIN, 0};
            // The time left is tested before poll is called, since poll takes a negative timeout
            // as a wait without end.
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0)
                return datagrams;
            const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count > 0)
                datagrams.emplace_back(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    int fd_;
};

// The URIs are gathered inside the OnLoop callback and leave it as plain strings, so a test
// compares text and does not walk AvailablePeers itself.
std::vector<std::string> PeerUris(const std::shared_ptr<Client::TorrentManager>& manager) {
    return OnLoop([&] {
        std::vector<std::string> uris;
        for (const auto& peer : manager->Peers().AvailablePeers)
            uris.push_back(peer->ConnectionUri.ToString());
        return uris;
    });
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every crafted datagram has its own sender address and its own announced port, so a peer URI in
// the result names the case it came from. The port in the URI must be the announced one, not the
// sending socket's, which the system picked.
TEST(LocalPeerListenerTest, CraftedAnnouncesAddTheirSendersAsPeers) {
    EngineFixture fixture;
    auto first = fixture.Registered(MakeTorrent("first", {{"a.bin", 40000}}));
    auto second = fixture.Registered(MakeTorrent("second", {{"b.bin", 50000}}));
    auto secret = fixture.Registered(MakeTorrent("secret", {{"c.bin", 60000}}, 32768, true));
    auto listener = std::make_shared<NAT::LocalPeerListener>(
        fixture.Engine, Platform::IPEndPoint(Platform::IPAddress::Loopback, 0));
    listener->Start();
    ASSERT_EQ(listener->Status(), Client::Connections::ListenerStatus::Listening);
    const int port = listener->EndPoint().Port;
    ASSERT_NE(port, 0);

    // The start of a hand-written announce. The cases that use it add their own Port and Infohash
    // lines, for a lower-case hash and for two hashes in one datagram.
    const std::string head = "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n";
    const auto hex = [](const auto& manager) { return manager->InfoHash().ToHex(); };
    struct Case {
        const char* Name;
        std::string Sender;
        std::string Text;
    };
    // The first four cases must add a peer and the last four must not. In the garbage case the
    // length is given as 13 because the text starts with a zero byte: without the length the
    // string would end up empty.
    const Case cases[] = {
        {"the template", "127.0.0.11", LocalPeerAnnounce::Format(6881, first->InfoHash(), "")},
        {"a lower-case hash", "127.0.0.12",
         head + "Port: 6882\r\nInfohash: " + Lower(hex(first)) + "\r\n\r\n\r\n"},
        {"another client's cookie", "127.0.0.13",
         LocalPeerAnnounce::Format(6883, first->InfoHash(), "theirs")},
        {"two hashes", "127.0.0.14",
         head + "Port: 6884\r\nInfohash: " + hex(first) + "\r\nInfohash: " + hex(second) + "\r\n\r\n\r\n"},
        {"our own cookie", "127.0.0.15",
         LocalPeerAnnounce::Format(6885, first->InfoHash(), NAT::LocalPeerManager::Cookie())},
        {"a private torrent", "127.0.0.16", LocalPeerAnnounce::Format(6886, secret->InfoHash(), "")},
        {"an unknown torrent", "127.0.0.17",
         LocalPeerAnnounce::Format(6887, Common::InfoHash(std::vector<std::uint8_t>(20, 1)), "")},
        {"garbage", "127.0.0.18", std::string("\x00\xff BT-SEARCH", 13)},
    };
    for (const auto& c : cases)
        LoopbackSocket(c.Sender).SendTo(c.Text, port);

    // Kept in sorted order, because the result is sorted before the comparison: the order in which
    // peers are added is not part of the test.
    const std::vector<std::string> expectFirst{"tcp://127.0.0.11:6881/", "tcp://127.0.0.12:6882/",
                                               "tcp://127.0.0.13:6883/", "tcp://127.0.0.14:6884/"};
    // Waits for at least the expected number, not exactly that number, so that a surplus peer
    // shows up in the full comparison below rather than as a timeout here.
    EXPECT_TRUE(WaitUntil([&] { return PeerUris(first).size() >= expectFirst.size(); }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return !PeerUris(second).empty(); }, 10s));
    std::this_thread::sleep_for(200ms); // what should be dropped has had its chance
    auto uris = PeerUris(first);
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ(uris, expectFirst);
    // The two-hash datagram is the one sender that shows up under both torrents.
    EXPECT_EQ(PeerUris(second), (std::vector<std::string>{"tcp://127.0.0.14:6884/"}));
    EXPECT_TRUE(PeerUris(secret).empty());

    // Stopped, nothing is heard; started again, it listens as before.
    listener->Stop();
    EXPECT_EQ(listener->Status(), Client::Connections::ListenerStatus::NotListening);
    listener->Start();
    ASSERT_EQ(listener->Status(), Client::Connections::ListenerStatus::Listening);
    // The port is read from the listener again, since a listener made with port 0 need not get the
    // same port after a restart.
    LoopbackSocket("127.0.0.19")
        .SendTo(LocalPeerAnnounce::Format(6889, second->InfoHash(), ""), listener->EndPoint().Port);
    EXPECT_TRUE(WaitUntil([&] { return PeerUris(second).size() == 2; }, 10s));
    listener->Stop();
}

TEST(LocalPeerManagerTest, AnnouncesCarryTheCookieAndNeverAPrivateTorrent) {
    EngineFixture fixture;
    // Sets the port that the announce must carry, which is checked as 6999 below.
    fixture.Listener->ChangeEndpoint(Platform::IPEndPoint(Platform::IPAddress::Loopback, 6999));
    auto open = fixture.Registered(MakeTorrent("open", {{"a.bin", 40000}}));
    auto secret = fixture.Registered(MakeTorrent("secret", {{"c.bin", 60000}}, 32768, true));
    // Stands in for the multicast group: the sender is aimed at this socket's port.
    LoopbackSocket group("127.0.0.1");
    NAT::LocalPeerManager sender(Platform::IPEndPoint(Platform::IPAddress::Loopback, group.Port()));

    // The private torrent goes first, so if it were announced, it would show up as the first
    // datagram as well as in the count.
    sender.Broadcast(secret);
    sender.Broadcast(open);
    sender.Broadcast(open); // a restart within the minute: not again
    const auto datagrams = group.Receive(500ms);
    ASSERT_EQ(datagrams.size(), 1u);
    const auto announce = LocalPeerAnnounce::Parse(datagrams[0]);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->InfoHashes, (std::vector<Common::InfoHash>{open->InfoHash()}));
    EXPECT_EQ(announce->Port, 6999);
    EXPECT_EQ(announce->Cookie, NAT::LocalPeerManager::Cookie());

    // Closed, the sender opens its socket again for the next torrent.
    sender.Dispose();
    // A new torrent rather than the open one, whose repeat within the minute is held back and
    // would leave it unclear whether the socket had been opened again.
    auto other = fixture.Registered(MakeTorrent("other", {{"d.bin", 40000}}));
    sender.Broadcast(other);
    EXPECT_EQ(group.Receive(500ms).size(), 1u);
}

} // namespace
