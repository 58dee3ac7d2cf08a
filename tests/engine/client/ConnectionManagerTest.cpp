// The send queue and the clean-up of the connection manager, over a scripted
// connection that records what is sent and completes sends when told to.
#include "engine/client/ConnectionManager.hpp"

#include "tests/engine/client/support/EngineFakes.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/AsyncResult.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/disk/PieceWriter.hpp"
#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/InterestedMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/modes/ChokeReviewer.hpp"
#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kelvane::Client::ClientEngine;
using Kelvane::Client::Peer;
using Kelvane::Client::PeerId;
using Kelvane::Client::TorrentManager;
using Kelvane::Client::Connections::AsyncResult;
using Bytes = std::vector<std::uint8_t>;
namespace Messages = Kelvane::Client::Messages;

using Kelvane::Testing::OnLoop;
using Kelvane::Testing::WaitUntil;

// Reads nothing (every block read comes back short) unless told to serve;
// then each read is filled with bytes of its offset. Counts the reads.
class EmptyDisk final : public Kelvane::Client::PieceWriter {
public:
    bool Exists(const Kelvane::Common::TorrentFile&) override { return false; }
    void Close(const Kelvane::Common::TorrentFile&) override {}
    void Flush(const Kelvane::Common::TorrentFile&) override {}
    int Read(const Kelvane::Common::TorrentFile&, std::int64_t offset,
             std::span<std::uint8_t> buffer) override {
        reads.fetch_add(1);
        if (!serve.load())
            return 0;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(offset + static_cast<std::int64_t>(i));
        return static_cast<int>(buffer.size());
    }
    void Write(const Kelvane::Common::TorrentFile&, std::int64_t, std::span<const std::uint8_t>) override {}

    std::atomic<bool> serve{false};
    std::atomic<int> reads{0};
};

class SendResult final : public AsyncResult {
public:
    SendResult(Callback callback, std::any state, int count)
        : AsyncResult(std::move(callback), std::move(state)), Count(count) {}
    int Count;
};

// Keeps every send pending until the test completes it, so the test sees
// how many are in flight at once.
class ScriptedConnection final : public Kelvane::Client::Connections::IConnection {
public:
    explicit ScriptedConnection(bool incoming) : incoming_(incoming) {}

    std::vector<std::uint8_t> AddressBytes() const override { return {127, 0, 0, 9}; }
    bool CanReconnect() const override { return !incoming_; }
    bool IsIncoming() const override { return incoming_; }
    std::optional<Kelvane::Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback, std::any) override { return nullptr; }
    void EndConnect(const std::shared_ptr<AsyncResult>&) override {}
    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t>, AsyncResult::Callback callback,
                                              std::any state) override {
        // Never answers: the tests here only send.
        return std::make_shared<SendResult>(std::move(callback), std::move(state), 0);
    }
    int EndReceive(const std::shared_ptr<AsyncResult>&) override { return 0; }
    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                           AsyncResult::Callback callback, std::any state) override {
        auto result = std::make_shared<SendResult>(std::move(callback), std::move(state),
                                                   static_cast<int>(buffer.size()));
        std::lock_guard lock(mutex_);
        sent_.insert(sent_.end(), buffer.begin(), buffer.end());
        pending_.push_back(result);
        maxInFlight_ = std::max(maxInFlight_, pending_.size());
        return result;
    }
    int EndSend(const std::shared_ptr<AsyncResult>& result) override {
        return std::static_pointer_cast<SendResult>(result)->Count;
    }
    const std::optional<Kelvane::Platform::Uri>& Uri() const override { return uri_; }
    // Closing a socket fails what was pending on it, as a real one does; that
    // also lets go of the callbacks that hold the peer.
    void Dispose() override {
        disposals_++;
        std::deque<std::shared_ptr<AsyncResult>> failed;
        {
            std::lock_guard lock(mutex_);
            failed.swap(pending_);
        }
        for (const auto& result : failed)
            result->Complete(std::make_exception_ptr(
                Kelvane::Platform::SocketException(std::make_error_code(std::errc::not_connected))));
    }

    // Completes the oldest pending send; false when none is pending.
    bool CompleteOne() {
        std::shared_ptr<AsyncResult> next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty())
                return false;
            next = pending_.front();
            pending_.pop_front();
        }
        next->Complete(nullptr);
        return true;
    }
    std::size_t Pending() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    std::size_t MaxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    Bytes Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int Disposals() const { return disposals_.load(); }

private:
    bool incoming_;
    std::optional<Kelvane::Platform::Uri> uri_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<AsyncResult>> pending_;
    std::size_t maxInFlight_ = 0;
    Bytes sent_;
    std::atomic<int> disposals_{0};
};

// The messages of a byte stream as (id, piece index) pairs; -1 for messages
// without a piece index.
std::vector<std::pair<int, int>> Framed(const Bytes& bytes) {
    std::vector<std::pair<int, int>> messages;
    std::size_t at = 0;
    const auto word = [&bytes](std::size_t from) {
        return static_cast<int>((std::uint32_t{bytes[from]} << 24) | (std::uint32_t{bytes[from + 1]} << 16) |
                                (std::uint32_t{bytes[from + 2]} << 8) | std::uint32_t{bytes[from + 3]});
    };
    while (at + 5 <= bytes.size()) {
        const auto length = static_cast<std::size_t>(word(at));
        const int id = bytes[at + 4];
        messages.emplace_back(id, length >= 5 && at + 9 <= bytes.size() ? word(at + 5) : -1);
        at += 4 + length;
    }
    return messages;
}

Bytes Encoded(const Messages::PeerMessage& message) {
    Bytes bytes(static_cast<std::size_t>(message.ByteLength()));
    message.Encode(bytes, 0);
    return bytes;
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = ClientEngine::Create(
            std::make_shared<Kelvane::Client::EngineSettings>(::testing::TempDir(), 0), disk);
        manager = MakeManager("cm.bin");
        engine->Register(manager);
        disconnects = std::make_shared<std::atomic<int>>(0);
        manager->PeerDisconnected.Subscribe(
            [count = disconnects](const Kelvane::Client::PeerConnectionEventArgs&) { count->fetch_add(1); });
    }
    void TearDown() override {
        engine->Unregister(manager);
        engine->Dispose();
    }

    // A four-block torrent; torrents of other names have other info hashes.
    static std::shared_ptr<TorrentManager> MakeManager(const std::string& name) {
        auto info = std::make_shared<Kelvane::BEncoding::BEncodedDictionary>();
        info->Add("length", std::make_shared<Kelvane::BEncoding::BEncodedNumber>(4 * 16384));
        info->Add("name", std::make_shared<Kelvane::BEncoding::BEncodedString>(name));
        info->Add("piece length", std::make_shared<Kelvane::BEncoding::BEncodedNumber>(16384));
        info->Add("pieces", std::make_shared<Kelvane::BEncoding::BEncodedString>(Bytes(80, 0x33)));
        Kelvane::BEncoding::BEncodedDictionary root;
        root.Add("info", info);
        return TorrentManager::Create(Kelvane::Common::Torrent::Load(root.Encode()), ::testing::TempDir(),
                                      std::make_shared<Kelvane::Client::TorrentSettings>());
    }

    // A peer of the torrent as the connection manager leaves it once connected.
    std::shared_ptr<PeerId> Connected(const std::shared_ptr<Peer>& peer,
                                      std::shared_ptr<ScriptedConnection> c) {
        auto id = std::make_shared<PeerId>(peer, manager);
        id->Connection = std::move(c);
        id->SetSendQueue(engine->ConnectionManager());
        OnLoop([&] {
            auto& peers = manager->Peers();
            std::erase(peers.AvailablePeers, peer);
            peers.ActivePeers.push_back(peer);
            peers.ConnectedPeers.push_back(id);
        });
        return id;
    }

    // Runs after everything queued on the loop and on the event strand so far.
    void Drain() {
        OnLoop([] {});
        std::promise<void> done;
        Kelvane::Platform::ThreadPool::Instance().PostEvent([&] { done.set_value(); });
        done.get_future().wait();
    }

    std::shared_ptr<EmptyDisk> disk = std::make_shared<EmptyDisk>();
    std::shared_ptr<ClientEngine> engine;
    std::shared_ptr<TorrentManager> manager;
    std::shared_ptr<std::atomic<int>> disconnects;
};

} // namespace

TEST_F(ConnectionManagerTest, OneSendAtATimeCarriesWhatIsQueuedInOrder) {
    auto connection = std::make_shared<ScriptedConnection>(false);
    auto id =
        Connected(std::make_shared<Peer>("", Kelvane::Platform::Uri::Parse("tcp://127.0.0.9:1")), connection);
    const std::vector<std::shared_ptr<Messages::PeerMessage>> first{
        std::make_shared<Messages::UnChokeMessage>(), std::make_shared<Messages::HaveMessage>(3),
        std::make_shared<Messages::InterestedMessage>()};
    const std::vector<std::shared_ptr<Messages::PeerMessage>> second{
        std::make_shared<Messages::HaveMessage>(1), std::make_shared<Messages::HaveMessage>(2)};
    const auto bytesOf = [](const std::vector<std::shared_ptr<Messages::PeerMessage>>& messages) {
        Bytes bytes;
        for (const auto& message : messages) {
            const auto encoded = Encoded(*message);
            bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        }
        return bytes;
    };

    // Queued in one loop task: they leave together, in order.
    OnLoop([&] {
        for (const auto& message : first)
            id->Enqueue(message);
    });
    ASSERT_TRUE(WaitUntil([&] { return connection->Pending() == 1; }));
    EXPECT_EQ(connection->Sent(), bytesOf(first));

    // Queued while that send is in flight: they wait for it, then go as one.
    OnLoop([&] {
        for (const auto& message : second)
            id->Enqueue(message);
    });
    Drain();
    EXPECT_EQ(connection->Pending(), 1u);
    ASSERT_TRUE(connection->CompleteOne());
    ASSERT_TRUE(WaitUntil([&] { return connection->Pending() == 1; }));
    auto all = bytesOf(first);
    const auto rest = bytesOf(second);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(connection->Sent(), all);
    ASSERT_TRUE(connection->CompleteOne());

    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return !id->ProcessingQueue(); }); }));
    EXPECT_EQ(connection->MaxInFlight(), 1u);
    EXPECT_TRUE(OnLoop([&] { return id->SendQueue.empty(); }));
}

TEST_F(ConnectionManagerTest, TheNextRunIsReadWhileASendIsOut) {
    disk->serve = true;
    auto connection = std::make_shared<ScriptedConnection>(false);
    auto id =
        Connected(std::make_shared<Peer>("", Kelvane::Platform::Uri::Parse("tcp://127.0.0.9:1")), connection);
    // The torrent's four blocks, twice: more than one send carries.
    std::vector<std::shared_ptr<Messages::PieceMessage>> blocks;
    for (int round = 0; round < 2; ++round)
        for (int piece = 0; piece < 4; ++piece)
            blocks.push_back(std::make_shared<Messages::PieceMessage>(piece, 0, 16384));
    OnLoop([&] {
        id->IsRequestingPiecesCount = static_cast<int>(blocks.size());
        for (const auto& block : blocks)
            id->Enqueue(block);
    });
    ASSERT_TRUE(WaitUntil([&] { return connection->Pending() == 1; }));
    // The first send is out and not completed; the rest is read meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return disk->reads.load() == static_cast<int>(blocks.size()); }))
        << disk->reads.load() << " reads, " << connection->Sent().size() << " bytes sent";
    const auto first = connection->Sent().size();
    EXPECT_LT(first, blocks.size() * (13 + 16384u));
    ASSERT_TRUE(connection->CompleteOne());
    ASSERT_TRUE(WaitUntil([&] { return connection->Sent().size() == blocks.size() * (13 + 16384u); }));
    ASSERT_TRUE(connection->CompleteOne());

    // Every block went out whole, in queue order, with its bytes.
    const auto sent = connection->Sent();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t at = i * (13 + 16384u);
        EXPECT_EQ(sent[at + 4], Messages::PieceMessage::MessageId);
        EXPECT_EQ(sent[at + 8], static_cast<std::uint8_t>(i % 4)) << "block " << i;
        const std::uint8_t firstByte =
            static_cast<std::uint8_t>(std::int64_t{static_cast<int>(i % 4)} * 16384);
        EXPECT_EQ(sent[at + 13], firstByte);
    }
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return !id->ProcessingQueue(); }); }));
    EXPECT_EQ(connection->MaxInFlight(), 1u);
    EXPECT_EQ(OnLoop([&] { return id->IsRequestingPiecesCount; }), 0);
    OnLoop([&] { engine->ConnectionManager()->CleanupSocket(id, "done"); });
    Drain();
}

TEST_F(ConnectionManagerTest, BlockThatCannotBeReadIsNeverSent) {
    struct Case {
        bool fastPeer;
        bool closed;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        auto connection = std::make_shared<ScriptedConnection>(false);
        auto id = Connected(std::make_shared<Peer>("", Kelvane::Platform::Uri::Parse("tcp://127.0.0.9:1")),
                            connection);
        id->SetSupportsFastPeer(c.fastPeer);
        OnLoop([&] {
            id->IsRequestingPiecesCount = 1;
            id->Enqueue(std::make_shared<Messages::PieceMessage>(1, 0, 16384));
        });
        if (c.closed) {
            ASSERT_TRUE(WaitUntil([&] { return connection->Disposals() == 1; }));
            EXPECT_TRUE(connection->Sent().empty());
        } else {
            // Index 1, offset 0, 16384 bytes, refused.
            const Bytes reject{0, 0, 0, 13, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0};
            ASSERT_TRUE(WaitUntil([&] { return connection->Pending() == 1; }));
            EXPECT_EQ(connection->Sent(), reject);
            EXPECT_EQ(connection->Disposals(), 0);
        }
        EXPECT_EQ(OnLoop([&] { return id->IsRequestingPiecesCount; }), 0);
        EXPECT_EQ(id->PiecesSent(), 0);
        OnLoop([&] { engine->ConnectionManager()->CleanupSocket(id, "done"); });
        Drain();
    }
}

// Every torrent gets its turn: one call dials a peer of each torrent, in turn
// from the one after the torrent served last, not always from the first.
TEST_F(ConnectionManagerTest, EveryTorrentGetsConnectionsInTurn) {
    auto second = MakeManager("cm-second.bin");
    engine->Register(second);
    const std::shared_ptr<TorrentManager> torrents[] = {manager, second};
    // Nothing listens on these ports: each dial fails, and is only counted here.
    std::vector<std::shared_ptr<Peer>> offered[2];
    for (int t = 0; t < 2; ++t)
        for (int p = 0; p < 3; ++p)
            offered[t].push_back(std::make_shared<Peer>(
                "", Kelvane::Platform::Uri::Parse("tcp://127.0.0." + std::to_string(30 + t) + ":" +
                                                  std::to_string(9 + p))));
    const auto dialled = [&](int t) {
        return static_cast<int>(std::count_if(offered[t].begin(), offered[t].end(), [](const auto& peer) {
            return peer->LastConnectionAttempt != std::chrono::steady_clock::time_point{};
        }));
    };
    OnLoop([&] {
        for (int t = 0; t < 2; ++t) {
            torrents[t]->SetMode(std::make_shared<Kelvane::Client::DownloadMode>(torrents[t]));
            auto& available = torrents[t]->Peers().AvailablePeers;
            available.insert(available.end(), offered[t].begin(), offered[t].end());
        }
        engine->ConnectionManager()->TryConnect();
        EXPECT_EQ(dialled(0), 1);
        EXPECT_EQ(dialled(1), 1);
    });
    // The failed dials call it again; in the end every peer of both was tried.
    EXPECT_TRUE(WaitUntil([&] { return OnLoop([&] { return dialled(0) == 3 && dialled(1) == 3; }); }));
    Drain();
    OnLoop([&] {
        for (const auto& torrent : torrents)
            torrent->SetMode(std::make_shared<Kelvane::Client::StoppedMode>(torrent));
    });
    engine->Unregister(second);
}

TEST_F(ConnectionManagerTest, CleanUpOffersOnlyOutgoingActivePeersAgain) {
    struct Case {
        const char* name;
        bool incoming;
        bool inactive;
        int cleanedUpBefore;
        bool offeredAgain;
        bool awaitingHandshake = false; // dialled, and the handshakes had not gone through
        bool waitsItsBackOff = false;   // on the busy list, its failed attempt counted
        int unansweredOffer = -1;       // the dial's offer went unanswered: 0 plain, 1 encrypted
    };
    const Case cases[] = {
        {"outgoing", false, false, 0, true},
        {"outgoing, third clean-up", false, false, 2, true},
        {"outgoing, fifth clean-up", false, false, 4, false},
        {"incoming", true, false, 0, false},
        {"marked inactive", false, true, 0, false},
        // A dial that ends before the handshakes is a failed attempt, not a
        // clean-up: it waits its back-off, however often it was cleaned up.
        {"outgoing, before its handshake", false, false, 4, false, true, true},
        // A peer that hung up on one method is dialled with the other at once.
        {"outgoing, plain handshake unanswered", false, false, 0, true, true, false, 0},
        {"outgoing, key exchange unanswered", false, false, 0, true, true, false, 1},
    };
    int port = 1;
    for (const auto& c : cases) {
        const std::string uri = "tcp://127.0.0." + std::to_string(10 + port) + ":" + std::to_string(port);
        ++port;
        auto peer = std::make_shared<Peer>("", Kelvane::Platform::Uri::Parse(uri));
        peer->CleanedUpCount = c.cleanedUpBefore;
        if (c.inactive)
            OnLoop([&] { manager->InactivePeers().Uris.push_back(peer->ConnectionUri); });
        auto connection = std::make_shared<ScriptedConnection>(c.incoming);
        auto id = Connected(peer, connection);
        id->AwaitingHandshake = c.awaitingHandshake;
        if (c.unansweredOffer >= 0)
            id->UnansweredOffer = c.unansweredOffer == 1;
        const int before = disconnects->load();

        engine->ConnectionManager()->CleanupSocket(id, "Inactivity");
        Drain();

        EXPECT_EQ(connection->Disposals(), 1) << c.name;
        EXPECT_FALSE(id->IsConnected()) << c.name;
        EXPECT_EQ(peer->CleanedUpCount, c.cleanedUpBefore + (c.awaitingHandshake ? 0 : 1)) << c.name;
        EXPECT_EQ(peer->FailedConnectionAttempts, c.awaitingHandshake ? 1 : 0) << c.name;
        EXPECT_EQ(disconnects->load(), before + 1) << c.name;
        OnLoop([&] {
            auto& peers = manager->Peers();
            EXPECT_TRUE(peers.ConnectedPeers.empty()) << c.name;
            EXPECT_TRUE(peers.ActivePeers.empty()) << c.name;
            const bool atFront = !peers.AvailablePeers.empty() && peers.AvailablePeers.front() == peer;
            EXPECT_EQ(atFront, c.offeredAgain) << c.name;
            EXPECT_EQ(std::count(peers.AvailablePeers.begin(), peers.AvailablePeers.end(), peer),
                      c.offeredAgain ? 1 : 0)
                << c.name;
            EXPECT_EQ(std::count(peers.BusyPeers.begin(), peers.BusyPeers.end(), peer),
                      c.waitsItsBackOff ? 1 : 0)
                << c.name;
            peers.BusyPeers.clear();
        });
        if (c.unansweredOffer >= 0) {
            using Kelvane::Client::Encryption::EncryptionTypes;
            EXPECT_EQ(peer->AllowedEncryption, c.unansweredOffer == 1
                                                   ? EncryptionTypes::PlainText
                                                   : EncryptionTypes::RC4Full | EncryptionTypes::RC4Header)
                << c.name;
        }

        // A second clean-up of the same connection changes nothing.
        engine->ConnectionManager()->CleanupSocket(id, "again");
        Drain();
        EXPECT_EQ(connection->Disposals(), 1) << c.name;
        EXPECT_EQ(peer->CleanedUpCount, c.cleanedUpBefore + (c.awaitingHandshake ? 0 : 1)) << c.name;
        EXPECT_EQ(disconnects->load(), before + 1) << c.name;
    }
}

// A cancel or a choke reaches the blocks already taken into the next send
// (read from disk while the send before them is out), not only those queued.
TEST_F(ConnectionManagerTest, CancelAndChokeReachTheRunPreparedBehindTheSendInFlight) {
    disk->serve = true;
    enum class Action { Cancel, Choke };
    struct Case {
        const char* name;
        Action action;
        bool fastPeer;
        std::vector<std::pair<int, int>> sent; // after the seven blocks in flight
    };
    constexpr int Piece = Messages::PieceMessage::MessageId;
    constexpr int Reject = Messages::RejectRequestMessage::MessageId;
    constexpr int Choke = Messages::ChokeMessage::MessageId;
    const Case cases[] = {
        {"cancel of the second block", Action::Cancel, false, {{Piece, 1}, {Piece, 3}}},
        {"choke without the fast extension", Action::Choke, false, {{Choke, -1}}},
        // Piece 3 is allowed fast: it still goes, behind the choke and the rejects.
        {"choke of a fast peer", Action::Choke, true, {{Choke, -1}, {Reject, 1}, {Reject, 2}, {Piece, 3}}},
    };
    int port = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = std::make_shared<ScriptedConnection>(false);
        auto id = Connected(std::make_shared<Peer>("", Kelvane::Platform::Uri::Parse("tcp://127.0.0.9:" +
                                                                                     std::to_string(port++))),
                            connection);
        id->SetSupportsFastPeer(c.fastPeer);
        id->AmAllowedFastPieces = {3};
        const int readsBefore = disk->reads.load();
        OnLoop([&] {
            if (c.action == Action::Choke) { // as an unchoke of the review leaves it
                id->SetAmChoking(false);
                manager->SetUploadingTo(manager->UploadingTo() + 1);
            }
            // Seven blocks fill the first send; the other three make the next run.
            id->IsRequestingPiecesCount = 10;
            for (int i = 0; i < 7; ++i)
                id->Enqueue(std::make_shared<Messages::PieceMessage>(0, 0, 16384));
            for (int piece = 1; piece <= 3; ++piece)
                id->Enqueue(std::make_shared<Messages::PieceMessage>(piece, 0, 16384));
        });
        ASSERT_TRUE(WaitUntil([&] { return connection->Pending() == 1; }));
        // The three are read and wait, out of the queue, for the send in flight.
        ASSERT_TRUE(WaitUntil([&] { return disk->reads.load() == readsBefore + 10; }));
        Drain();
        ASSERT_TRUE(OnLoop([&] { return id->SendQueue.empty() && id->NextRun != nullptr; }));

        OnLoop([&] {
            if (c.action == Action::Cancel) {
                manager->Mode()->HandleMessage(id, std::make_shared<Messages::CancelMessage>(2, 0, 16384));
            } else {
                Kelvane::Client::ChokeReviewer(manager, 30, 90).Choke(id);
            }
        });
        // Every send completes as it comes, until the queue is idle.
        ASSERT_TRUE(WaitUntil([&] {
            connection->CompleteOne();
            return OnLoop([&] { return !id->ProcessingQueue(); }) && connection->Pending() == 0;
        }));

        auto expected = c.sent;
        expected.insert(expected.begin(), 7, {Piece, 0});
        EXPECT_EQ(Framed(connection->Sent()), expected);
        EXPECT_EQ(OnLoop([&] { return id->IsRequestingPiecesCount; }), 0);
        OnLoop([&] { engine->ConnectionManager()->CleanupSocket(id, "done"); });
        Drain();
    }
}
