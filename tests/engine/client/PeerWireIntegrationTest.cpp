// Two engines in one process, each on its own loopback address, move a
// multi-file torrent over the peer wire: plain, with the header-only and the
// full RC4 encryption, and across a stop and restart of the downloader.
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/client/encryption/RC4HeaderEncryption.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/IPAddress.hpp"
#include "tests/support/FreePort.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kelvane::BEncoding::BEncodedDictionary;
using Kelvane::BEncoding::BEncodedList;
using Kelvane::BEncoding::BEncodedNumber;
using Kelvane::BEncoding::BEncodedString;
using Kelvane::Client::ClientEngine;
using Kelvane::Client::EngineSettings;
using Kelvane::Client::Peer;
using Kelvane::Client::TorrentManager;
using Kelvane::Client::TorrentSettings;
using Kelvane::Client::Encryption::EncryptionTypes;
using Kelvane::Common::TorrentState;
using Bytes = std::vector<std::uint8_t>;

// The payload below is 300000 + 700001 + 7 + 98304 = 1098312 bytes: 33 full pieces and a last one
// of 16968, so 34. Piece 30 starts at 983040 and holds the end of second.bin, the whole of
// tiny.txt and the start of last.bin, so this one piece touches three files.
constexpr int PieceLength = 32768;

struct PayloadFile {
    std::string path; // inside the torrent's folder
    std::size_t length;
};

// Lengths that put file ends inside pieces, and a file shorter than a block.
const std::vector<PayloadFile> Files = {
    {"first.bin", 300000},
    {"nested/second.bin", 700001},
    {"nested/deeper/tiny.txt", 7},
    {"last.bin", 98304},
};

// Polls every 20 ms on the steady clock, which changes of the system time do not move. The
// condition is tested once more after the deadline, so one that came true during the last sleep
// still counts. A condition that blocks can stretch the wait beyond the limit.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A file that cannot be opened gives an empty result. No payload file is empty, so a missing
// download shows up as a difference from the seed's copy.
Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the payload under root/name and returns the metainfo of it.
Bytes MakePayload(const fs::path& root, const std::string& name) {
    // The fixed seed makes the payload, and with it the piece hashes, the same on every run. Each
    // byte is the low eight bits of one draw.
    std::mt19937 random(20240611);
    Bytes all;
    auto files = std::make_shared<BEncodedList>();
    for (const auto& file : Files) {
        Bytes data(file.length);
        for (auto& byte : data)
            byte = static_cast<std::uint8_t>(random());
        const fs::path path = root / name / file.path;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before an engine comes to read it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Pieces are cut from the files laid end to end, in the order of the list, so the hashes
        // need this joined copy.
        all.insert(all.end(), data.begin(), data.end());

        auto entry = std::make_shared<BEncodedDictionary>();
        entry->Add("length", std::make_shared<BEncodedNumber>(static_cast<std::int64_t>(file.length)));
        auto parts = std::make_shared<BEncodedList>();
        // The metainfo stores a path as a list of its parts: nested/deeper/tiny.txt becomes three
        // strings.
        for (const auto& part : fs::path(file.path))
            parts->Add(std::make_shared<BEncodedString>(part.string()));
        entry->Add("path", parts);
        files->Add(entry);
    }

    Bytes hashes;
    auto sha1 = Kelvane::Platform::HashAlgorithmFactory::CreateSHA1();
    // Adds one 20-byte SHA-1 digest per piece, 34 * 20 = 680 bytes here. The last round starts at
    // 33 * 32768 = 1081344, where min() cuts the length to the 16968 bytes that are left.
    for (std::size_t offset = 0; offset < all.size(); offset += PieceLength) {
        const std::size_t length = std::min<std::size_t>(PieceLength, all.size() - offset);
        const auto digest = sha1->ComputeHash(std::span<const std::uint8_t>(all).subspan(offset, length));
        hashes.insert(hashes.end(), digest.begin(), digest.end());
    }
    // The keys are added in the sorted order that bencoding demands of a dictionary; the entries
    // of the file list do the same.
    auto info = std::make_shared<BEncodedDictionary>();
    info->Add("files", files);
    info->Add("name", std::make_shared<BEncodedString>(name));
    info->Add("piece length", std::make_shared<BEncodedNumber>(PieceLength));
    info->Add("pieces", std::make_shared<BEncodedString>(hashes));
    // No announce key is written, so the torrent names no tracker, and the tests give the
    // downloader its peer through Side::Dial.
    BEncodedDictionary metainfo;
    metainfo.Add("info", info);
    return metainfo.Encode();
}

// One engine with one torrent, listening on its own loopback address.
struct Side {
    // Port 0 leaves the choice to the system, and Port() tells which one it was. A test that has
    // to know the port before the engine exists passes its own. The folder is the root under which
    // the torrent's own folder lies, so a seed finds its payload there and a downloader starts
    // with nothing.
    Side(const fs::path& folder, const std::string& address, EncryptionTypes encryption,
         const Bytes& metainfo, int maxUploadSpeed = 0, int listenPort = 0)
        : folder(folder) {
        auto settings = std::make_shared<EngineSettings>(folder.string(), listenPort);
        settings->SetListenAddress(Kelvane::Platform::IPAddress::Parse(address));
        settings->AllowedEncryption = encryption;
        // Allowing and preferring are separate settings. With All this prefers encryption, so a
        // test that wants the first dial to be plain switches the preference off again before
        // dialling.
        settings->SetPreferEncryption(encryption != EncryptionTypes::PlainText);
        engine = ClientEngine::Create(settings, std::make_shared<Kelvane::Client::DiskWriter>());
        // Kept as a member because a test changes the upload limit while the torrent is running.
        torrentSettings = std::make_shared<TorrentSettings>();
        torrentSettings->MaxUploadSpeed = maxUploadSpeed;
        // Each manager roots the files of its own Torrent in its own folder.
        manager = TorrentManager::Create(Kelvane::Common::Torrent::Load(metainfo), folder.string(),
                                         torrentSettings);
        engine->Register(manager);
        // Events arrive on the worker pool, possibly after this side is gone:
        // the handler owns what it writes to.
        manager->PeerConnected.Subscribe([record =
                                              record](const Kelvane::Client::PeerConnectionEventArgs& args) {
            // The kind of encryption is read off the type of the connection's encryptor: RC4
            // counts as full, RC4HeaderEncryption as header-only, and whatever matches neither is
            // recorded as plain text.
            const auto& encryptor = args.PeerID()->Encryptor;
            EncryptionTypes type = EncryptionTypes::PlainText;
            if (std::dynamic_pointer_cast<Kelvane::Client::Encryption::RC4>(encryptor))
                type = EncryptionTypes::RC4Full;
            else if (std::dynamic_pointer_cast<Kelvane::Client::Encryption::RC4HeaderEncryption>(encryptor))
                type = EncryptionTypes::RC4Header;
            std::lock_guard lock(record->mutex);
            record->negotiated.push_back(type);
        });
    }

    // The torrent is stopped before it is unregistered, and the engine goes last. An exception
    // must not leave a destructor, so it is swallowed, and Dispose() runs even when stopping or
    // unregistering threw.
    ~Side() {
        try {
            manager->StopAndWait();
            engine->Unregister(manager);
        } catch (...) {
        }
        engine->Dispose();
    }

    // Asks the listener rather than the settings, since the port in the settings may be 0.
    int Port() const { return engine->Listener()->EndPoint().Port; }

    // Hands the peer to the manager on the engine's main loop and waits for that, which is what
    // makes capturing this by pointer work. The outcome of the dial is not reported here; callers
    // watch the torrent's state instead.
    void Dial(const std::string& address, int port) {
        auto peer = std::make_shared<Peer>(
            "", Kelvane::Platform::Uri::Parse("tcp://" + address + ":" + std::to_string(port)));
        Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([this, peer] { manager->AddPeer(peer); });
    }

    // Counts the set bits on the main loop, so the count is not taken from the test's thread while
    // the loop is at work on the torrent. It blocks until the loop gets to it.
    int PiecesHad() const {
        return Kelvane::Client::MainLoop::EngineLoop().QueueWaitJob(
            [this] { return manager->Bitfield()->TrueCount(); });
    }

    // Returns a copy taken under the lock, because the event handler may append from a pool thread
    // at the same moment.
    std::vector<EncryptionTypes> Negotiated() {
        std::lock_guard lock(record->mutex);
        return record->negotiated;
    }

    fs::path folder;
    std::shared_ptr<ClientEngine> engine;
    std::shared_ptr<TorrentSettings> torrentSettings;
    std::shared_ptr<TorrentManager> manager;
    // Lives apart from Side and is shared with the event handler, so an event that arrives late
    // still has a mutex to lock and a list to write to.
    struct Record {
        std::mutex mutex;
        std::vector<EncryptionTypes> negotiated;
    };
    // Set by a default initialiser, so it exists before the constructor's body copies it into the
    // handler.
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

class PeerWireIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterised test has the form Test/Param. Without the replacement the
        // slash would add a directory level, and TearDown would leave the outer one behind.
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id keeps runs that go on at the same time out of each other's folders.
        root = fs::path(::testing::TempDir()) / ("peerwire-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root);
        fs::create_directories(root / "seed");
        fs::create_directories(root / "leech");
        // The payload is written below seed alone. The leech folder stays empty, so whatever turns
        // up there came over the wire.
        metainfo = MakePayload(root / "seed", "payload");
        pieceCount = Kelvane::Common::Torrent::Load(metainfo)->Pieces().Count();
    }
    // Runs after the test body, whose local Side objects are gone by then, so no engine still
    // works in the folder. The overload with an error code keeps a failed removal from throwing.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // EXPECT rather than ASSERT, so that each differing file is reported by its path.
    void ExpectSameFiles() {
        for (const auto& file : Files)
            EXPECT_EQ(ReadAll(root / "leech" / "payload" / file.path),
                      ReadAll(root / "seed" / "payload" / file.path))
                << file.path;
    }

    fs::path root;
    Bytes metainfo;
    int pieceCount = 0;
};

class PeerWireEncryptionTest : public PeerWireIntegrationTest,
                               public ::testing::WithParamInterface<EncryptionTypes> {};

TEST_P(PeerWireEncryptionTest, DownloadsEveryFileFromASeed) {
    const EncryptionTypes encryption = GetParam();
    Side seed(root / "seed", "127.0.0.1", encryption, metainfo);
    Side leech(root / "leech", "127.0.0.2", encryption, metainfo);

    seed.manager->Start();
    // The seed has to finish checking its files before it can offer pieces, so the downloader is
    // not pointed at it earlier.
    ASSERT_TRUE(WaitUntil([&] { return seed.manager->State() == TorrentState::Seeding; }, 30s));
    leech.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Downloading; }, 30s));
    // Rules out pieces that were there already, so reaching Seeding below means the data was
    // transferred.
    ASSERT_EQ(leech.PiecesHad(), 0);

    leech.Dial("127.0.0.1", seed.Port());
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Seeding; }, 60s))
        << "pieces: " << leech.PiecesHad() << " of " << pieceCount;
    ExpectSameFiles();

    const auto negotiated = leech.Negotiated();
    ASSERT_FALSE(negotiated.empty());
    // The first connection made is the one that counts; later ones, if there are some, are not
    // looked at. Both sides allow just the one type, so that type must have been negotiated.
    EXPECT_EQ(negotiated.front(), encryption);
}

INSTANTIATE_TEST_SUITE_P(Encryption, PeerWireEncryptionTest,
                         ::testing::Values(EncryptionTypes::PlainText, EncryptionTypes::RC4Header,
                                           EncryptionTypes::RC4Full),
                         [](const ::testing::TestParamInfo<EncryptionTypes>& info) {
                             switch (info.param) {
                             case EncryptionTypes::RC4Header:
                                 return std::string("RC4Header");
                             case EncryptionTypes::RC4Full:
                                 return std::string("RC4Full");
                             default:
                                 return std::string("PlainText");
                             }
                         });

TEST_F(PeerWireIntegrationTest, InterruptedDownloadKeepsItsPiecesAndFinishes) {
    // The seed is held to a trickle so that the stop lands mid-transfer.
    Side seed(root / "seed", "127.0.0.1", EncryptionTypes::All, metainfo, 96 * 1024);
    Side leech(root / "leech", "127.0.0.2", EncryptionTypes::All, metainfo);
    const int total = pieceCount;

    seed.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return seed.manager->State() == TorrentState::Seeding; }, 30s));
    leech.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Downloading; }, 30s));
    leech.Dial("127.0.0.1", seed.Port());
    // 34 / 4 gives 8 pieces: enough to have something to keep, with 26 still to come when the stop
    // is requested.
    ASSERT_TRUE(WaitUntil([&] { return leech.PiecesHad() >= total / 4; }, 60s));

    leech.manager->StopAndWait();
    ASSERT_EQ(leech.manager->State(), TorrentState::Stopped);
    // Counted after the stop, because more pieces may have been finished between the wait above
    // and the stop. The check below it makes sure there is something left to download, or the
    // restart would prove nothing.
    const int kept = leech.PiecesHad();
    ASSERT_LT(kept, total);

    // Lifted, so the rest comes quickly.
    seed.torrentSettings->MaxUploadSpeed = 0;
    leech.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Downloading; }, 30s));
    // The hash check of the restart finds what was written before the stop.
    EXPECT_GE(leech.PiecesHad(), kept);
    // The seed is named to the downloader again, so finishing does not depend on the stopped
    // torrent having remembered its peer.
    leech.Dial("127.0.0.1", seed.Port());
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Seeding; }, 60s))
        << "pieces: " << leech.PiecesHad() << " of " << total;
    ExpectSameFiles();
}

TEST_F(PeerWireIntegrationTest, PeerThatRequiresEncryptionIsReachedOnTheSecondTry) {
    // The downloader starts plain; the seed hangs up on that and only then
    // is it dialled again, encrypted.
    Side seed(root / "seed", "127.0.0.1", EncryptionTypes::RC4Full, metainfo);
    Side leech(root / "leech", "127.0.0.2", EncryptionTypes::All, metainfo);
    // Side has switched the preference on, since All is not PlainText. It has to be off before the
    // dial, or the first try would already be encrypted and the fallback would not be exercised.
    leech.engine->Settings()->SetPreferEncryption(false);

    seed.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return seed.manager->State() == TorrentState::Seeding; }, 30s));
    leech.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Downloading; }, 30s));
    leech.Dial("127.0.0.1", seed.Port());
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Seeding; }, 60s))
        << "pieces: " << leech.PiecesHad() << " of " << pieceCount;
    ExpectSameFiles();
    const auto negotiated = leech.Negotiated();
    ASSERT_FALSE(negotiated.empty());
    // The refused plain try must not have been reported as a connection, or PlainText would come
    // first in the record.
    EXPECT_EQ(negotiated.front(), EncryptionTypes::RC4Full);
}

// Accepts every connection on address:port and closes it at once, as a
// client does that is still starting up, until it is destroyed.
class HangUpServer {
public:
    HangUpServer(const std::string& address, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With SO_REUSEADDR the bind succeeds even if closed connections on this port are still in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        // A failure is kept for Listening() instead of being thrown, so a test has to ask before
        // it relies on the server. The thread is started after this, when the socket is ready for
        // it.
        listening_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd wait{fd_, POLLIN, 0};
                // accept() alone could block for good. Waiting at most 50 ms at a time lets the
                // loop see stop_ soon after the destructor sets it.
                if (::poll(&wait, 1, 50) <= 0)
                    continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const int client = ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &length);
                if (client >= 0) {
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    {
                        // The source is stored before the counter goes up, so a test that has seen
                        // Accepted() reach n finds at least n entries in Sources().
                        std::lock_guard lock(mutex_);
                        sources_.emplace_back(text);
                    }
                    accepted_.fetch_add(1);
                    ::close(client);
                }
            }
        });
    }
    ~HangUpServer() {
        // The order matters: the flag ends the loop, join() waits for it, and then the descriptor
        // is closed. Closing it earlier would leave the thread polling a number that may already
        // belong to another file or socket.
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    bool Listening() const { return listening_; }
    int Accepted() const { return accepted_.load(); }
    // The address each accepted connection came from, in order.
    std::vector<std::string> Sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sources_;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Describes how a seed is unreachable at first and what it accepts later. The down time is a
// minimum, as the test holds a seed that hangs up down until two dials have reached it.
struct DownSeedCase {
    const char* name;
    bool hangsUp; // accepts and closes while down, else refuses
    std::chrono::milliseconds down;
    EncryptionTypes seedEncryption;
};

// Found by gtest through the parameter's type. Without it a failure would print the struct as raw
// bytes.
void PrintTo(const DownSeedCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerWireDownSeedTest : public PeerWireIntegrationTest,
                             public ::testing::WithParamInterface<DownSeedCase> {};

// A seed the downloader was told about while it was down is dialled again
// until it is up: one that refuses connections for 3 s, and one that hangs up
// on every connection for 2 s (plain and encrypted alike) and then takes only
// encrypted ones, which the downloader keeps offering it from then on.
TEST_P(PeerWireDownSeedTest, IsReachedOnceItIsUp) {
    const DownSeedCase& c = GetParam();
    // The two cases use different addresses, so neither meets the sockets the other has left
    // behind.
    const std::string seedAddress = c.hangsUp ? "127.0.81.1" : "127.0.81.3";
    const std::string leechAddress = c.hangsUp ? "127.0.81.2" : "127.0.81.4";
    // The port is fixed in advance because the downloader has to dial it before the seed exists. 0
    // means that none was found.
    const int port = Kelvane::Testing::FreeTcpPort(seedAddress);
    ASSERT_NE(port, 0);

    Side leech(root / "leech", leechAddress, EncryptionTypes::All, metainfo);
    leech.engine->Settings()->SetPreferEncryption(false);
    leech.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Downloading; }, 30s));
    {
        // The scope ends the server before the seed is created, since the seed needs the same
        // address and port. When the case does not hang up, the pointer stays null, nothing
        // listens there and the connection is refused.
        std::unique_ptr<HangUpServer> hangUp;
        if (c.hangsUp) {
            hangUp = std::make_unique<HangUpServer>(seedAddress, port);
            ASSERT_TRUE(hangUp->Listening());
        }
        leech.Dial(seedAddress, port);
        std::this_thread::sleep_for(c.down);
        // Down until it has hung up on a plain and an encrypted dial (however
        // slow the machine), so that both methods have failed once.
        if (hangUp) {
            EXPECT_TRUE(WaitUntil([&] { return hangUp->Accepted() >= 2; }, 60s))
                << "the plain and the encrypted dial; accepted " << hangUp->Accepted();
        }
    }

    Side seed(root / "seed", seedAddress, c.seedEncryption, metainfo, 0, port);
    seed.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return seed.manager->State() == TorrentState::Seeding; }, 30s));
    // The seed must have got the very port that the downloader was told about, or the wait below
    // could not succeed.
    ASSERT_EQ(seed.Port(), port);
    // The test does not dial again, so success here rests on the downloader's own retries. The
    // limit is twice that of the other tests to leave time for them.
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Seeding; }, 120s))
        << "pieces: " << leech.PiecesHad() << " of " << pieceCount;
    ExpectSameFiles();

    if (c.seedEncryption == EncryptionTypes::RC4Full) {
        const auto negotiated = leech.Negotiated();
        ASSERT_FALSE(negotiated.empty());
        EXPECT_EQ(negotiated.front(), EncryptionTypes::RC4Full);
        // The seed's record says it takes encryption only: the next dial offers that.
        const auto allowed = Kelvane::Client::MainLoop::EngineLoop().QueueWaitJob([&] {
            // The peer list is walked on the main loop. Should the seed no longer be in the list,
            // None comes back and the comparison below fails.
            for (const auto& peer : leech.manager->Peers().AllPeers())
                if (peer->ConnectionUri.Host() == seedAddress)
                    return peer->AllowedEncryption;
            return EncryptionTypes::None;
        });
        // PlainText has dropped out after the failed plain dial. Both RC4 types remain, although
        // the connection itself settled on the full one.
        EXPECT_EQ(allowed, EncryptionTypes::RC4Full | EncryptionTypes::RC4Header);
    }
}

INSTANTIATE_TEST_SUITE_P(Down, PeerWireDownSeedTest,
                         ::testing::Values(DownSeedCase{"RefusesFor3s", false, 3000ms, EncryptionTypes::All},
                                           DownSeedCase{"HangsUpFor2sThenRequiresEncryption", true, 2000ms,
                                                        EncryptionTypes::RC4Full}),
                         [](const ::testing::TestParamInfo<DownSeedCase>& info) { return info.param.name; });

// A peer sees the engine at one address, whichever side dialled: outgoing
// connections leave from the address the engine listens on.
TEST_F(PeerWireIntegrationTest, OutgoingConnectionsLeaveFromTheListenAddress) {
    const std::string engineAddress = "127.0.81.5";
    const std::string peerAddress = "127.0.81.6";
    const int port = Kelvane::Testing::FreeTcpPort(peerAddress);
    ASSERT_NE(port, 0);
    // Declared before the downloader and therefore destroyed after it, so the address goes on
    // answering for as long as the engine may dial.
    HangUpServer peer(peerAddress, port);
    ASSERT_TRUE(peer.Listening());

    Side leech(root / "leech", engineAddress, EncryptionTypes::All, metainfo);
    leech.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return leech.manager->State() == TorrentState::Downloading; }, 30s));
    leech.Dial(peerAddress, port);
    ASSERT_TRUE(WaitUntil([&] { return peer.Accepted() >= 1; }, 30s));
    // At least one entry is there, because the server stores the source before it counts the
    // connection. An unbound socket would leave from an address of the system's choosing, which
    // need not be the one the engine listens on.
    for (const auto& source : peer.Sources())
        EXPECT_EQ(source, engineAddress);
}

// A bare TCP client that speaks only the plain handshake.
class RawPeer {
public:
    explicit RawPeer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0}; // no answer within this is a failure, not a hang
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // The loopback address as a number, turned into network byte order; the seed in the
        // handshake test listens there.
        address.sin_addr.s_addr = htonl(0x7F000001);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawPeer() { ::close(fd_); }

    bool Connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The result is dropped because the tests judge by what comes
    // back.
    void Send(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What arrives until the peer closes, the limit passes or count bytes came.
    Bytes Receive(std::size_t count) {
        Bytes bytes;
        std::uint8_t buffer[256];
        while (bytes.size() < count) {
            // Asks for no more than is missing, so bytes behind the count stay in the socket for
            // the next call.
            const auto n = ::recv(fd_, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    // True when the other side closed (rather than staying silent).
    bool ClosedByPeer() {
        std::uint8_t byte;
        // recv() gives 0 for an orderly close. A timeout or a reset gives -1 and an arriving byte
        // gives 1, so true also means that no unread answer came before the close.
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Builds the 68 bytes by hand, independently of HandshakeMessage, so the engine is checked against
// the wire format and not against its own encoder.
Bytes PlainHandshake(std::span<const std::uint8_t> infoHash, const std::string& peerId) {
    const std::string protocol = "BitTorrent protocol";
    // Braces make this one byte of value 19, the length of the protocol string; parentheses would
    // make 19 zero bytes.
    Bytes bytes{19};
    bytes.insert(bytes.end(), protocol.begin(), protocol.end());
    const Bytes reserved{0, 0, 0, 0, 0, 0x10, 0, 0x04};
    bytes.insert(bytes.end(), reserved.begin(), reserved.end());
    bytes.insert(bytes.end(), infoHash.begin(), infoHash.end());
    bytes.insert(bytes.end(), peerId.begin(), peerId.end());
    return bytes;
}

TEST_F(PeerWireIntegrationTest, IncomingHandshakesAreCheckedBeforeTheyAreAnswered) {
    Side seed(root / "seed", "127.0.0.1", EncryptionTypes::All, metainfo);
    seed.manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return seed.manager->State() == TorrentState::Seeding; }, 30s));
    const auto hash = seed.manager->InfoHash();
    const Bytes otherHash(20, 0x5A);
    const std::string theirs = "-TR3000-abcdefghijkl";

    {
        RawPeer peer(seed.Port());
        ASSERT_TRUE(peer.Connected());
        peer.Send(PlainHandshake(hash.Bytes(), theirs));
        const Bytes answer = peer.Receive(68);
        ASSERT_EQ(answer.size(), 68u);
        const Bytes sent = PlainHandshake(hash.Bytes(), theirs);
        // The length byte and the protocol name, 1 + 19 bytes. The reserved bytes 20 to 27 are
        // left out of the comparison, since the engine announces its own features there.
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 20), Bytes(sent.begin(), sent.begin() + 20));
        EXPECT_EQ(Bytes(answer.begin() + 28, answer.begin() + 48),
                  Bytes(hash.Bytes().begin(), hash.Bytes().end()));
        // Bytes 48 to 67 are the peer id, which must be the engine's own and not an echo of the
        // one it was sent.
        EXPECT_EQ(std::string(answer.begin() + 48, answer.end()), seed.engine->PeerId());
    }

    // Both handshakes are well formed. The first names a torrent the engine does not have, and the
    // second carries the engine's own peer id, as if it had dialled itself.
    struct Refusal {
        const char* name;
        Bytes handshake;
    };
    const Refusal refusals[] = {
        {"unknown torrent", PlainHandshake(otherHash, theirs)},
        {"ourselves", PlainHandshake(hash.Bytes(), seed.engine->PeerId())},
    };
    for (const auto& refusal : refusals) {
        RawPeer peer(seed.Port());
        ASSERT_TRUE(peer.Connected()) << refusal.name;
        peer.Send(refusal.handshake);
        // An engine that answered first and closed afterwards would fail here, because its answer
        // would be read instead of the close.
        EXPECT_TRUE(peer.ClosedByPeer()) << refusal.name;
    }

    // Plain text refused once the engine requires encryption.
    seed.engine->Settings()->AllowedEncryption = EncryptionTypes::RC4Full | EncryptionTypes::RC4Header;
    {
        RawPeer peer(seed.Port());
        ASSERT_TRUE(peer.Connected());
        // The same bytes were answered at the start of the test, so the changed setting is what
        // makes the difference.
        peer.Send(PlainHandshake(hash.Bytes(), theirs));
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    // Plain text is allowed again, so the close that follows can be put down to the ban handler.
    seed.engine->Settings()->AllowedEncryption = EncryptionTypes::All;

    // A ban handler closes the connection before a byte is read.
    const auto token = seed.engine->ConnectionManager()->BanPeer.Subscribe(
        [](Kelvane::Client::AttemptConnectionEventArgs& args) { args.BanPeer = true; });
    {
        RawPeer peer(seed.Port());
        ASSERT_TRUE(peer.Connected());
        // Nothing has been sent on this connection. An engine that waited for a handshake first
        // would stay silent, and the read could run into its 10 s limit and give false.
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    seed.engine->ConnectionManager()->BanPeer.Unsubscribe(token);
}

} // namespace
