/*
 * Checks how a peer's handshake is judged and what is recorded from it, with neither network nor
 * disk. The first tests call AllowedFast directly and compare its piece lists. The later ones
 * register a torrent with a real engine, hang a stub connection on a peer and pass hand-made
 * messages to Check. Check either throws or writes the announced id and features into the PeerId.
 * The fast pieces it grants depend on the address the connection reports, so the connection has to
 * be set first.
 */
#include "engine/client/HandshakeValidation.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/disk/PieceWriter.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/Software.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using Kelvane::Client::HandshakeValidation;
using Kelvane::Common::InfoHash;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An info hash is 20 bytes long, the size of a SHA-1 digest; a repeated byte gives one that is
// easy to state.
InfoHash Filled(std::uint8_t value) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(value);
    return InfoHash(bytes);
}

} // namespace

// The example the fast extension publishes.
TEST(HandshakeValidationTest, AllowedFastMatchesThePublishedVector) {
    const Bytes address{80, 4, 4, 200};
    const InfoHash hash = Filled(0xAA);
    EXPECT_EQ(HandshakeValidation::AllowedFast(address, hash, 7, 1313),
              (std::vector<int>{1059, 431, 808, 1217, 287, 376, 1188}));
    // Asking for 9 instead of 7 gives the same seven pieces in the same order and then two more,
    // so the count only decides where the sequence ends.
    EXPECT_EQ(HandshakeValidation::AllowedFast(address, hash, 9, 1313),
              (std::vector<int>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508}));
    // Only the /24 counts.
    EXPECT_EQ(HandshakeValidation::AllowedFast(Bytes{80, 4, 4, 1}, hash, 9, 1313),
              HandshakeValidation::AllowedFast(address, hash, 9, 1313));
}

TEST(HandshakeValidationTest, AllowedFastStopsAtThePieceCount) {
    const InfoHash hash = Filled(0x11);
    const Bytes address{10, 0, 0, 1};
    // Ten pieces are asked for but fewer exist, so the set must hold each piece once. With 3
    // pieces the sorted result is 0, 1, 2; a duplicate would break that row. Sorting is needed
    // because the list comes in the order it was drawn.
    for (int pieces : {1, 2, 3, 9}) {
        auto set = HandshakeValidation::AllowedFast(address, hash, 10, pieces);
        ASSERT_EQ(static_cast<int>(set.size()), pieces) << pieces;
        std::sort(set.begin(), set.end());
        for (int i = 0; i < pieces; ++i)
            EXPECT_EQ(set[static_cast<std::size_t>(i)], i);
    }
    // No pieces to draw from, or none wanted, both give an empty list instead of an endless
    // search.
    EXPECT_TRUE(HandshakeValidation::AllowedFast(address, hash, 10, 0).empty());
    EXPECT_TRUE(HandshakeValidation::AllowedFast(address, hash, 0, 100).empty());
    // Addresses that are not IPv4 count as 0.0.0.0.
    EXPECT_EQ(HandshakeValidation::AllowedFast(Bytes(16, 0x20), hash, 10, 500),
              HandshakeValidation::AllowedFast(Bytes{0, 0, 0, 0}, hash, 10, 500));
}

// --- The check itself, on a peer of a registered torrent ---

namespace {

using Kelvane::BEncoding::BEncodedDictionary;
using Kelvane::BEncoding::BEncodedNumber;
using Kelvane::BEncoding::BEncodedString;
using Kelvane::Client::ClientEngine;
using Kelvane::Client::EngineSettings;
using Kelvane::Client::Peer;
using Kelvane::Client::PeerId;
using Kelvane::Client::TorrentManager;
using Kelvane::Client::TorrentSettings;
using Kelvane::Client::Messages::HandshakeMessage;

// Never touched: the check reads no data.
class NoDisk final : public Kelvane::Client::PieceWriter {
public:
    bool Exists(const Kelvane::Common::TorrentFile&) override { return false; }
    void Close(const Kelvane::Common::TorrentFile&) override {}
    void Flush(const Kelvane::Common::TorrentFile&) override {}
    int Read(const Kelvane::Common::TorrentFile&, std::int64_t, std::span<std::uint8_t>) override {
        return 0;
    }
    void Write(const Kelvane::Common::TorrentFile&, std::int64_t, std::span<const std::uint8_t>) override {}
};

using Kelvane::Client::Connections::AsyncResult;

// The remote end of a connection, as far as the check looks at it.
class AddressOnly final : public Kelvane::Client::Connections::IConnection {
public:
    explicit AddressOnly(Bytes address) : address_(std::move(address)) {}
    std::vector<std::uint8_t> AddressBytes() const override { return address_; }
    bool CanReconnect() const override { return true; }
    bool IsIncoming() const override { return false; }
    std::optional<Kelvane::Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    // The Begin calls here start nothing and their callbacks are not called, so no test may wait
    // for a connect, send or receive on this stub.
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback, std::any) override { return nullptr; }
    void EndConnect(const std::shared_ptr<AsyncResult>&) override {}
    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t>, AsyncResult::Callback,
                                              std::any) override {
        return nullptr;
    }
    int EndReceive(const std::shared_ptr<AsyncResult>&) override { return 0; }
    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t>, AsyncResult::Callback,
                                           std::any) override {
        return nullptr;
    }
    int EndSend(const std::shared_ptr<AsyncResult>&) override { return 0; }
    const std::optional<Kelvane::Platform::Uri>& Uri() const override { return uri_; }
    void Dispose() override {}

private:
    Bytes address_;
    // Stays empty, but has to be a member because Uri() returns a reference to it.
    std::optional<Kelvane::Platform::Uri> uri_;
};

// Builds the smallest single-file torrent and sends it through the normal loader, so the info hash
// comes from real encoded data. No content exists for it; the piece hashes are filler, which does
// no harm as long as nothing is hash-checked.
std::shared_ptr<Kelvane::Common::Torrent> SmallTorrent(int pieces) {
    constexpr int pieceLength = 16384;
    auto info = std::make_shared<BEncodedDictionary>();
    // Widened before multiplying, so a large piece count can't overflow an int. For 1313 pieces
    // the length is 21512192.
    info->Add("length", std::make_shared<BEncodedNumber>(std::int64_t{pieceLength} * pieces));
    info->Add("name", std::make_shared<BEncodedString>("small.bin"));
    info->Add("piece length", std::make_shared<BEncodedNumber>(pieceLength));
    // The loader expects one string with 20 bytes for each piece, 26260 bytes for 1313 pieces.
    info->Add("pieces", std::make_shared<BEncodedString>(Bytes(static_cast<std::size_t>(20 * pieces), 0x42)));
    BEncodedDictionary root;
    root.Add("info", info);
    return Kelvane::Common::Torrent::Load(root.Encode());
}

class HandshakeCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = ClientEngine::Create(std::make_shared<EngineSettings>(testing::TempDir(), 0),
                                      std::make_shared<NoDisk>());
        // The same piece count as in the vector above, so the lists have plenty of pieces to draw
        // from.
        torrent = SmallTorrent(1313);
        manager = TorrentManager::Create(torrent, testing::TempDir(), std::make_shared<TorrentSettings>());
        engine->Register(manager);
    }
    void TearDown() override {
        // The torrent was never started, so it can be unregistered without a stop.
        engine->Unregister(manager);
        engine->Dispose();
    }

    // Makes a peer as it stands just before its handshake is checked. knownId is the id it was
    // known by until then, empty if there was none. The connection reports the same address as the
    // peer's URI.
    std::shared_ptr<PeerId> Connected(const std::string& knownId = "") {
        auto id = std::make_shared<PeerId>(
            std::make_shared<Peer>(knownId, Kelvane::Platform::Uri::Parse("tcp://80.4.4.200:6881")), manager);
        id->Connection = std::make_shared<AddressOnly>(Bytes{80, 4, 4, 200});
        return id;
    }
    HandshakeMessage Handshake(const InfoHash& hash, const std::string& peerId,
                               const std::string& protocol = "BitTorrent protocol", bool fast = true) {
        return HandshakeMessage(hash, peerId, protocol, fast, true);
    }

    std::shared_ptr<ClientEngine> engine;
    std::shared_ptr<Kelvane::Common::Torrent> torrent;
    std::shared_ptr<TorrentManager> manager;
};

} // namespace

// The cases also pin down the order of the checks. A message wrong in both protocol string and
// info hash is refused for the protocol and records no id, so the protocol string comes first. By
// the time the info hash or our own id is refused, an id the peer lacked has been filled in, while
// one already known is kept.
TEST_F(HandshakeCheckTest, RefusesWhatMayNotGoOn) {
    const std::string theirs = "-TR3000-abcdefghijkl";
    struct Case {
        const char* name;
        std::string knownId;
        HandshakeMessage message;
        // Decides which of the two exception types the case expects.
        bool protocolError; // else a TorrentException
        std::string idAfter;
    };
    const Case cases[] = {
        {"protocol string", "", Handshake(torrent->InfoHash(), theirs, "BitTorrent protocoX"), true, ""},
        {"protocol string before info hash", "", Handshake(Filled(1), theirs, "bittorrent protocol"), true,
         ""},
        {"another torrent", "", Handshake(Filled(1), theirs), false, theirs},
        {"another torrent, id kept", "-XX0000-000000000000", Handshake(Filled(1), theirs), false,
         "-XX0000-000000000000"},
        {"ourselves", "", Handshake(torrent->InfoHash(), engine->PeerId()), true, engine->PeerId()},
    };
    for (const auto& c : cases) {
        // A new peer for each case, because Check may write an id into it even when it throws.
        auto id = Connected(c.knownId);
        if (c.protocolError)
            EXPECT_THROW(HandshakeValidation::Check(*id, c.message), Kelvane::Common::ProtocolException)
                << c.name;
        else
            EXPECT_THROW(HandshakeValidation::Check(*id, c.message), Kelvane::Common::TorrentException)
                << c.name;
        EXPECT_EQ(id->PeerID(), c.idAfter) << c.name;
        // Fast pieces are granted only after every check has passed, so a refused peer has none.
        EXPECT_TRUE(id->AmAllowedFastPieces.empty()) << c.name;
    }
}

TEST_F(HandshakeCheckTest, RecordsWhatThePeerAnnounced) {
    auto id = Connected("-XX0000-000000000000"); // what a tracker said
    const auto message = Handshake(torrent->InfoHash(), "-TR3000-abcdefghijkl");
    HandshakeValidation::Check(*id, message);
    EXPECT_EQ(id->PeerID(), "-TR3000-abcdefghijkl"); // the handshake wins
    // The client is recognised from the TR in the peer id.
    EXPECT_EQ(id->ClientApp().client, Kelvane::Client::Client::Transmission);
    EXPECT_TRUE(id->SupportsFastPeer());
    EXPECT_TRUE(id->SupportsLTMessages());
    // Check asks for 10 pieces and takes the address from the connection; the list must equal a
    // direct call with the same values.
    EXPECT_EQ(id->AmAllowedFastPieces,
              HandshakeValidation::AllowedFast(Bytes{80, 4, 4, 200}, torrent->InfoHash(), 10, 1313));

    auto slow = Connected();
    HandshakeValidation::Check(
        *slow, Handshake(torrent->InfoHash(), "-TR3000-abcdefghijkl", "BitTorrent protocol", false));
    // Without the fast extension in its handshake the peer gets no list at all, though address and
    // torrent are the same as before.
    EXPECT_FALSE(slow->SupportsFastPeer());
    EXPECT_TRUE(slow->AmAllowedFastPieces.empty());
}
