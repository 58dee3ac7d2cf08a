// The metadata exchange against a peer written by hand on a socket, so it can
// send what no honest client would: an engine with a magnet torrent listens
// on loopback, the raw peer dials it, offers ut_metadata and answers its
// requests with hostile data. And the other way: the engine seeding answers a
// raw peer's metadata requests with data or a reject.
//
// Checked: a size of 2^40, a piece outside the metadata and a short piece end
// that peer's connection and leave the torrent fetching (memory bounded: no
// buffer of the offered size is made); a dictionary that does not hash to the
// info hash is fetched again from piece 0; a second peer offering another
// size does not reset what the first delivered; a whole, right dictionary
// becomes the .torrent and the torrent starts.
#include "tests/engine/client/support/RawPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/modes/MetadataMode.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/IPAddress.hpp"
#include "platform/IPEndPoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Common::TorrentState;

constexpr int OurMetadataId = 2; // the engine's local id for ut_metadata
constexpr int TheirMetadataId = 3;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string Str(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// A one-file info dictionary padded past one metadata piece (an unknown key
// the loader ignores but the hash covers).
std::string MakeInfo(int padding) {
    std::string pieces(60, 'h');
    return "d6:lengthi40000e4:name" + Str("file.bin") + "12:piece lengthi16384e6:pieces" + Str(pieces) +
           "5:x-pad" + Str(std::string(static_cast<std::size_t>(padding), 'p')) + "e";
}

Bytes Extended(int id, const std::string& dictionary, const Bytes& tail = {}) {
    Bytes payload{static_cast<std::uint8_t>(id)};
    payload.insert(payload.end(), dictionary.begin(), dictionary.end());
    payload.insert(payload.end(), tail.begin(), tail.end());
    return Frame(ExtendedId, payload);
}

Bytes OfferMetadata(long long size) {
    return Extended(0, "d1:md11:ut_metadatai" + std::to_string(TheirMetadataId) + "ee13:metadata_sizei" +
                           std::to_string(size) + "ee");
}

Bytes MetadataPiece(int piece, long long totalSize, const std::string& bytes) {
    return Extended(OurMetadataId,
                    "d8:msg_typei1e5:piecei" + std::to_string(piece) + "e10:total_sizei" +
                        std::to_string(totalSize) + "ee",
                    Text(bytes));
}

// The piece of the engine's next metadata request, or -1.
int NextRequest(RawPeer& peer, Clock::time_point deadline) {
    int piece = -1;
    peer.ReadUntil(
        [&](const WireMessage& message) {
            if (message.Id != ExtendedId || message.Payload.empty() || message.Payload[0] != TheirMetadataId)
                return false;
            const std::string body(message.Payload.begin() + 1, message.Payload.end());
            if (body.find("8:msg_typei0e") == std::string::npos)
                return false;
            const auto at = body.find("5:piecei");
            piece = std::stoi(body.substr(at + 8));
            return true;
        },
        deadline);
    return piece;
}

class MetadataModeIntegrationTest : public ::testing::Test {
public:
    void SetUp() override {
        info_ = MakeInfo(20000);
        const auto hash = Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(Text(info_));
        infoHash_ = Bytes(hash.begin(), hash.end());
        auto settings = std::make_shared<Client::EngineSettings>(scratch_.Path().string(), 0);
        settings->SetListenAddress(Platform::IPAddress::Parse("127.0.82.1"));
        engine_ = Client::ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());
        auto torrentSettings = std::make_shared<Client::TorrentSettings>();
        torrentSettings->DhtEnabled.store(false);
        torrentSave_ = scratch_ / "fetched.torrent";
        Common::MagnetLink link("magnet:?xt=urn:btih:" + Common::InfoHash(infoHash_).ToHex() +
                                "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce");
        manager_ = Client::TorrentManager::Create(link, (scratch_ / "data").string(), torrentSettings,
                                                  torrentSave_.string());
        engine_->Register(manager_);
        manager_->Start();
        ASSERT_EQ(manager_->State(), TorrentState::Metadata);
        port_ = engine_->Listener()->EndPoint().Port;
    }

    void TearDown() override {
        if (!engine_)
            return;
        manager_->StopAndWait();
        engine_->Unregister(manager_);
        engine_->Dispose();
    }

    // A raw peer from its own address, handshaken with extensions and offering size bytes.
    void Open(RawPeer& peer, const std::string& from, long long size) {
        ASSERT_TRUE(peer.Connect(from, "127.0.82.1", port_));
        ASSERT_TRUE(peer.Handshake(infoHash_, Clock::now() + 10s, true));
        ASSERT_TRUE(peer.Send(OfferMetadata(size)));
    }

    int Size() const { return static_cast<int>(info_.size()); }
    std::string Piece(int index) const {
        return info_.substr(static_cast<std::size_t>(index) * 16384, 16384);
    }

    bool WaitForState(TorrentState state, Clock::time_point deadline) {
        while (manager_->State() != state && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return manager_->State() == state;
    }

    Watchdog watchdog_{std::chrono::seconds(120), "MetadataModeIntegrationTest"};
    TemporaryDirectory scratch_{"halvorn-metadata"};
    std::string info_;
    Bytes infoHash_;
    std::filesystem::path torrentSave_;
    std::shared_ptr<Client::ClientEngine> engine_;
    std::shared_ptr<Client::TorrentManager> manager_;
    int port_ = 0;
};

TEST_F(MetadataModeIntegrationTest, HostilePeersAreClosedAndTheFetchGoesOn) {
    struct Hostile {
        const char* Name;
        long long OfferedSize;                                           // 0: the true size
        std::function<Bytes(const MetadataModeIntegrationTest&)> Answer; // empty: none
    };
    const Hostile cases[] = {
        {"size of 2^40", 1LL << 40, {}},
        {"piece out of range", 0,
         [](const MetadataModeIntegrationTest& t) {
             return MetadataPiece(7, t.Size(), std::string(16384, 'x'));
         }},
        {"negative piece", 0,
         [](const MetadataModeIntegrationTest& t) {
             return MetadataPiece(-1, t.Size(), std::string(16384, 'x'));
         }},
        {"short piece", 0,
         [](const MetadataModeIntegrationTest& t) {
             return MetadataPiece(0, t.Size(), t.Piece(0).substr(0, 100));
         }},
        {"another total size", 0,
         [](const MetadataModeIntegrationTest& t) { return MetadataPiece(0, t.Size() + 1, t.Piece(0)); }},
    };
    int address = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RawPeer peer;
        Open(peer, "127.0.82." + std::to_string(address++), c.OfferedSize ? c.OfferedSize : Size());
        if (c.Answer) {
            ASSERT_EQ(NextRequest(peer, Clock::now() + 10s), 0);
            ASSERT_TRUE(peer.Send(c.Answer(*this)));
        }
        EXPECT_TRUE(peer.WaitClosed(Clock::now() + 10s)) << "the engine kept a hostile peer";
        EXPECT_EQ(manager_->State(), TorrentState::Metadata);
    }

    // An honest peer still gets the whole dictionary in.
    RawPeer honest;
    Open(honest, "127.0.82.50", Size());
    for (int expected = 0; expected < 2; ++expected) {
        const int piece = NextRequest(honest, Clock::now() + 15s);
        ASSERT_EQ(piece, expected);
        ASSERT_TRUE(honest.Send(MetadataPiece(piece, Size(), Piece(piece))));
    }
    // Written, loaded, started: the metadata mode is left (and every connection closed).
    EXPECT_TRUE(honest.WaitClosed(Clock::now() + 15s));
    ASSERT_TRUE(WaitForState(TorrentState::Downloading, Clock::now() + 15s))
        << "state " << static_cast<int>(manager_->State());
    const auto written = Common::Torrent::Load(torrentSave_.string());
    EXPECT_EQ(written->InfoHash(), Common::InfoHash(infoHash_));
    EXPECT_EQ(written->AnnounceTiers().Count(), 1u);
    EXPECT_EQ(written->Name(), "file.bin");
}

TEST_F(MetadataModeIntegrationTest, WrongDictionaryIsFetchedAgainAndOtherSizesDoNotReset) {
    RawPeer first;
    Open(first, "127.0.82.20", Size());
    ASSERT_EQ(NextRequest(first, Clock::now() + 10s), 0);
    // Right sizes, wrong bytes: the hash fails and the fetch starts over.
    ASSERT_TRUE(first.Send(MetadataPiece(0, Size(), std::string(16384, 'w'))));
    ASSERT_EQ(NextRequest(first, Clock::now() + 10s), 1);
    ASSERT_TRUE(
        first.Send(MetadataPiece(1, Size(), std::string(static_cast<std::size_t>(Size() - 16384), 'w'))));
    ASSERT_EQ(NextRequest(first, Clock::now() + 10s), 0)
        << "a wrong dictionary is fetched again from the start";
    EXPECT_EQ(manager_->State(), TorrentState::Metadata);

    ASSERT_TRUE(first.Send(MetadataPiece(0, Size(), Piece(0))));
    ASSERT_EQ(NextRequest(first, Clock::now() + 10s), 1);

    // A peer that offers another size is not taken, and takes nothing back.
    RawPeer liar;
    Open(liar, "127.0.82.21", Size() / 2);
    ASSERT_TRUE(first.Send(MetadataPiece(1, Size(), Piece(1))));
    ASSERT_TRUE(WaitForState(TorrentState::Downloading, Clock::now() + 15s))
        << "state " << static_cast<int>(manager_->State());
    EXPECT_EQ(Common::Torrent::Load(torrentSave_.string())->InfoHash(), Common::InfoHash(infoHash_));
}

TEST(MetadataModeTorrentFile, BuildsAroundTheInfoBytesAndWritesWhole) {
    TemporaryDirectory scratch("halvorn-metadata-file");
    const std::string info = MakeInfo(10);
    const auto hash = Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(Text(info));
    auto settings = std::make_shared<Client::TorrentSettings>();
    for (const bool preserve : {false, true}) {
        Common::MagnetLink link(
            "magnet:?xt=urn:btih:" + Common::InfoHash(Bytes(hash.begin(), hash.end())).ToHex() +
            (preserve ? "&tr=udp%3A%2F%2Fa%3A1&tr=udp%3A%2F%2Fb%3A2" : ""));
        link.SetPreserveAnnounceUrlsOrder(preserve);
        auto manager = Client::TorrentManager::Create(link, scratch.Path().string(), settings,
                                                      (scratch / "t.torrent").string());
        const auto bytes = Client::MetadataMode::BuildTorrent(Text(info), *manager);
        const std::string text(bytes.begin(), bytes.end());
        const std::string expected =
            preserve ? "d13:announce-listll9:udp://a:19:udp://b:2ee7:comment25:PreserveAnnounceUrlsOrder"
                       "10:created by7:Halvorn4:info" +
                           info + "e"
                     : "d10:created by7:Halvorn4:info" + info + "e";
        EXPECT_EQ(text, expected);

        const auto path = scratch / "t.torrent";
        Client::MetadataMode::WriteFileAtomically(path.string(), bytes);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
    // Only the final file is left; a folder that does not exist fails cleanly.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.Path()), {}), 1);
    EXPECT_ANY_THROW(Client::MetadataMode::WriteFileAtomically((scratch / "missing" / "t.torrent").string(),
                                                               Text("d1:ai1ee")));
}

} // namespace
