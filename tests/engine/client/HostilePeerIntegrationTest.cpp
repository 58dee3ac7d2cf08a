// A peer that handshakes correctly and then misbehaves, against the engine
// seeding (or, for a piece it lacks, downloading) a small torrent. The raw
// peer is a plain TCP socket of the test on its own 127.0.0.x. For every
// hostile thing it sends, the engine must refuse or close the connection (or
// ignore the request), keep the torrent in its state, send only well-formed
// messages and never piece data for an invalid request, and keep serving an
// honest peer afterwards. Frames of growing size must not grow the process
// beyond a bound.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/engine/client/support/RawPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Kelvane::Testing;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kelvane::Common::TorrentState;

constexpr int PieceLength = 16384;
constexpr int PieceCount = 20; // a three-byte bit field with four spare bits
constexpr int LastPieceLength = 5000;
constexpr std::int64_t TorrentSize = std::int64_t{PieceLength} * (PieceCount - 1) + LastPieceLength;
constexpr int MissingPieces[] = {7, PieceCount - 1}; // the partial copy lacks these
constexpr const char* FileName = "hostile.bin";

int LengthOfPiece(int index) {
    return index == PieceCount - 1 ? LastPieceLength : PieceLength;
}

// --- The torrent -------------------------------------------------------------

struct Fixture {
    Bytes Data;
    std::filesystem::path TorrentPath;
};

Bytes Sha1(const std::uint8_t* data, std::size_t size) {
    Bytes digest(20);
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha1(), nullptr);
    return digest;
}

// Deterministic bytes and a one-file .torrent for them, written under dir.
Fixture MakeTorrent(const std::filesystem::path& dir) {
    Fixture fixture;
    fixture.Data.resize(static_cast<std::size_t>(TorrentSize));
    std::mt19937 generator(20240611);
    for (auto& byte : fixture.Data)
        byte = static_cast<std::uint8_t>(generator());
    std::string pieces;
    for (int index = 0; index < PieceCount; ++index) {
        const auto digest = Sha1(fixture.Data.data() + std::size_t{PieceLength} * index,
                                 static_cast<std::size_t>(LengthOfPiece(index)));
        pieces.append(digest.begin(), digest.end());
    }
    const std::string name = FileName;
    const std::string info = "d6:lengthi" + std::to_string(TorrentSize) + "e4:name" +
                             std::to_string(name.size()) + ":" + name + "12:piece lengthi" +
                             std::to_string(PieceLength) + "e6:pieces" + std::to_string(pieces.size()) + ":" +
                             pieces + "e";
    const std::string metainfo = "d10:created by13:hostile-tests4:info" + info + "e";
    std::filesystem::create_directories(dir);
    fixture.TorrentPath = dir / "hostile.torrent";
    std::ofstream(fixture.TorrentPath, std::ios::binary)
        .write(metainfo.data(), static_cast<std::streamsize>(metainfo.size()));
    return fixture;
}

// The engine's copy: whole, or with the missing pieces zeroed.
void WriteCopy(const Fixture& fixture, const std::filesystem::path& dir, bool partial) {
    Bytes copy = fixture.Data;
    if (partial)
        for (const int index : MissingPieces)
            std::fill_n(copy.begin() + std::ptrdiff_t{PieceLength} * index, LengthOfPiece(index), 0);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / FileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
}

// --- What the engine sends ---------------------------------------------------

// One message as the engine may send it to a peer that offered neither the
// fast nor the extension protocol; "" when well-formed.
std::string Malformed(const WireMessage& message) {
    const auto size = message.Payload.size();
    const auto want = [&](std::size_t expected) {
        return size == expected ? std::string()
                                : "message " + std::to_string(message.Id) + " with a payload of " +
                                      std::to_string(size) + " bytes";
    };
    switch (message.Id) {
    case KeepAliveId:
    case ChokeId:
    case UnchokeId:
    case InterestedId:
    case NotInterestedId:
        return want(0);
    case HaveId:
        if (size == 4 && GetUint32(message.Payload.data()) >= PieceCount)
            return "have of piece " + std::to_string(GetUint32(message.Payload.data()));
        return want(4);
    case BitfieldId:
        if (size == (PieceCount + 7) / 8 && (message.Payload.back() & 0x0F) != 0)
            return "bitfield with spare bits set";
        return want((PieceCount + 7) / 8);
    case RequestId:
    case CancelId:
        return want(12);
    case PortId:
        return want(2);
    case PieceId: {
        if (size < 8)
            return want(8);
        const auto index = GetUint32(message.Payload.data());
        const auto offset = GetUint32(message.Payload.data() + 4);
        const auto length = size - 8;
        if (index >= PieceCount || length > 16384 || offset + length > std::size_t(LengthOfPiece(int(index))))
            return "piece " + std::to_string(index) + " at " + std::to_string(offset) + " of " +
                   std::to_string(length) + " bytes";
        return {};
    }
    default:
        return "message id " + std::to_string(message.Id);
    }
}

std::int64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// --- The cases ---------------------------------------------------------------

enum class Expect {
    Closed,     // the engine must end the connection
    NoPieceData // the engine may keep the connection, but never answers the request
};

struct HostileCase {
    const char* Name;
    bool Partial;      // the engine holds a copy lacking MissingPieces (it is downloading)
    bool AfterUnchoke; // sent once the engine unchokes us (requests)
    Bytes Payload;     // what the raw peer sends
    Expect Outcome;
};

Bytes Prefix(std::uint32_t length, std::size_t trailing) {
    Bytes out;
    PutUint32(out, length);
    out.push_back(PieceId);
    out.insert(out.end(), trailing, 0xAB);
    return out;
}

const HostileCase Cases[] = {
    {"LengthPrefixJustAboveLimit", false, false, Prefix(65537, 64), Expect::Closed},
    {"LengthPrefixTopBitSet", false, false, Prefix(0x80000000u, 64), Expect::Closed},
    {"LengthPrefixAllOnes", false, false, Prefix(0xFFFFFFFFu, 64), Expect::Closed},
    {"LengthPrefixHuge", false, false, Prefix(0x7FFFFFFFu, 64), Expect::Closed},
    {"EmptyBitfield", false, false, Frame(BitfieldId), Expect::Closed},
    {"ShortBitfield", false, false, Frame(BitfieldId, Bytes{0xFF, 0xFF}), Expect::Closed},
    {"RequestPieceAfterLast", false, true, RequestFrame(PieceCount, 0, 16384), Expect::NoPieceData},
    {"RequestNegativeIndex", false, true, RequestFrame(0xFFFFFFFFu, 0, 16384), Expect::NoPieceData},
    {"RequestPastEndOfLastPiece", false, true, RequestFrame(PieceCount - 1, 0, 16384), Expect::NoPieceData},
    {"RequestCrossingEndOfLastPiece", false, true, RequestFrame(PieceCount - 1, 4096, 4096),
     Expect::NoPieceData},
    {"RequestOffsetAtPieceEnd", false, true, RequestFrame(3, PieceLength, 4096), Expect::NoPieceData},
    {"RequestNegativeOffset", false, true, RequestFrame(3, 0xFFFFF000u, 4096), Expect::NoPieceData},
    {"RequestLongerThanThePiece", false, true, RequestFrame(3, 0, PieceLength + 1), Expect::NoPieceData},
    {"RequestHugeLength", false, true, RequestFrame(3, 0, 0x7FFFFFFFu), Expect::NoPieceData},
    {"RequestPieceWeLack", true, true, RequestFrame(MissingPieces[0], 0, 16384), Expect::NoPieceData},
    {"RequestLastPieceWeLack", true, true, RequestFrame(MissingPieces[1], 0, LastPieceLength),
     Expect::NoPieceData},
};

std::string EngineAddress() {
    return "127.0.81.1";
}
std::string PeerAddress(std::size_t index) {
    return "127.0.81." + std::to_string(10 + index);
}
std::string HonestAddress(std::size_t index) {
    return "127.0.81." + std::to_string(100 + index);
}

class HostilePeerIntegrationTest : public ::testing::Test {
protected:
    void StartEngine(bool partial) {
        fixture_ = MakeTorrent(scratch_ / "metainfo");
        WriteCopy(fixture_, scratch_ / "data", partial);
        engine_ = std::make_unique<EngineHarness>(EngineHarness::Options{EngineAddress()},
                                                  fixture_.TorrentPath, scratch_ / "data");
        engine_->Start();
        expected_ = partial ? TorrentState::Downloading : TorrentState::Seeding;
        ASSERT_TRUE(engine_->WaitForState(expected_, Clock::now() + 30s))
            << "state " << static_cast<int>(engine_->Manager->State());
    }

    std::span<const std::uint8_t> InfoHash() const { return engine_->Torrent->InfoHash().Bytes(); }

    // Connected, handshaken, bit field read; interested and unchoked when asked.
    void Open(RawPeer& peer, const std::string& from, bool unchoke) {
        const auto endpoint = engine_->ListenEndPoint();
        ASSERT_TRUE(peer.Connect(from, endpoint.Address.ToString(), endpoint.Port))
            << "connect from " << from;
        ASSERT_TRUE(peer.Handshake(InfoHash(), Clock::now() + 10s)) << "no valid handshake back";
        ASSERT_TRUE(
            peer.ReadUntil([](const WireMessage& m) { return m.Id == BitfieldId; }, Clock::now() + 10s))
            << "no bitfield after the handshake";
        if (!unchoke)
            return;
        ASSERT_TRUE(peer.Send(Frame(InterestedId)));
        if (!peer.Unchoked) {
            ASSERT_TRUE(
                peer.ReadUntil([](const WireMessage& m) { return m.Id == UnchokeId; }, Clock::now() + 20s))
                << "the engine never unchoked an interested peer";
        }
    }

    // What every case ends with: the torrent kept its state, and an honest
    // peer still gets correct data.
    void ExpectStillServing(const std::string& from) {
        EXPECT_EQ(engine_->Manager->State(), expected_);
        RawPeer honest(Malformed);
        ASSERT_NO_FATAL_FAILURE(Open(honest, from, true));
        ASSERT_TRUE(honest.Send(RequestFrame(1, 4096, 8192)));
        ASSERT_TRUE(
            honest.ReadUntil([](const WireMessage& m) { return m.Id == PieceId; }, Clock::now() + 10s))
            << "an honest request after the hostile peer went unanswered";
        const auto& piece = honest.Pieces.front();
        EXPECT_EQ(GetUint32(piece.Payload.data()), 1u);
        EXPECT_EQ(GetUint32(piece.Payload.data() + 4), 4096u);
        const auto block = fixture_.Data.begin() + PieceLength + 4096;
        EXPECT_TRUE(std::equal(piece.Payload.begin() + 8, piece.Payload.end(), block, block + 8192))
            << "the block's bytes are not the torrent's";
        EXPECT_EQ(honest.Malformations, std::vector<std::string>{});
    }

    void TearDown() override {
        if (engine_) {
            engine_->Shutdown();
            EXPECT_EQ(engine_->ShutdownFailure(), "");
        }
    }

    TemporaryDirectory scratch_{"halvorn-hostile"};
    Fixture fixture_;
    std::unique_ptr<EngineHarness> engine_;
    TorrentState expected_ = TorrentState::Seeding;
};

TEST_F(HostilePeerIntegrationTest, RefusesOrIgnoresEachHostileMessage) {
    Watchdog watchdog(240s, "HostilePeerIntegrationTest.RefusesOrIgnoresEachHostileMessage");
    for (bool partial : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(StartEngine(partial));
        if (partial) {
            // The fixture is what the case claims: the engine lacks exactly those pieces.
            RawPeer look(Malformed);
            ASSERT_NO_FATAL_FAILURE(Open(look, HonestAddress(99), false));
            ASSERT_TRUE(look.RemoteBitfield);
            for (const int index : MissingPieces)
                EXPECT_EQ((*look.RemoteBitfield)[index / 8] & (0x80 >> (index % 8)), 0) << "piece " << index;
        }
        for (std::size_t index = 0; index < std::size(Cases); ++index) {
            const HostileCase& c = Cases[index];
            if (c.Partial != partial)
                continue;
            SCOPED_TRACE(c.Name);
            RawPeer peer(Malformed);
            ASSERT_NO_FATAL_FAILURE(Open(peer, PeerAddress(index), c.AfterUnchoke));
            // A send may fail once the engine has closed on the prefix: that is a refusal.
            peer.Send(c.Payload);
            if (c.Outcome == Expect::Closed) {
                EXPECT_TRUE(peer.WaitClosed(Clock::now() + 10s)) << "the connection stayed open";
            } else {
                // An honest request behind the hostile one: the engine answers in
                // order, so once this block arrives the hostile request was handled.
                peer.Send(RequestFrame(0, 0, 16384));
                peer.ReadUntil(
                    [](const WireMessage& m) {
                        return m.Id == PieceId && GetUint32(m.Payload.data()) == 0 &&
                               GetUint32(m.Payload.data() + 4) == 0;
                    },
                    Clock::now() + 10s);
                EXPECT_TRUE(peer.Closed() || !peer.Pieces.empty())
                    << "the connection stayed open but the honest request went unanswered";
                for (const auto& piece : peer.Pieces) {
                    EXPECT_EQ(GetUint32(piece.Payload.data()), 0u) << "piece data for the hostile request";
                    EXPECT_EQ(GetUint32(piece.Payload.data() + 4), 0u)
                        << "piece data for the hostile request";
                }
            }
            EXPECT_EQ(peer.Malformations, std::vector<std::string>{});
            peer.Close();
            ASSERT_NO_FATAL_FAILURE(ExpectStillServing(HonestAddress(index)));
        }
        engine_->Shutdown();
        EXPECT_EQ(engine_->ShutdownFailure(), "");
        engine_.reset();
    }
}

// Piece frames from 1 KiB up to the 64 KiB limit, sent whole, then length
// prefixes of ever larger frames (up to 4 GiB) with a megabyte of their body,
// reconnecting whenever the engine hangs up. Every frame above the limit must
// end its connection; an engine that sized a buffer from the prefix, or kept
// reading a frame it should have refused, grows far beyond the bound.
TEST_F(HostilePeerIntegrationTest, FramesOfGrowingSizeKeepMemoryBounded) {
    Watchdog watchdog(240s, "HostilePeerIntegrationTest.FramesOfGrowingSizeKeepMemoryBounded");
    ASSERT_NO_FATAL_FAILURE(StartEngine(false));
    ASSERT_NO_FATAL_FAILURE(ExpectStillServing(HonestAddress(0))); // pools and threads warm
    const std::int64_t before = ResidentKiB();
    ASSERT_GT(before, 0);

    std::vector<std::uint32_t> lengths;
    for (std::uint32_t size = 1024; size <= 65536; size += size / 8)
        lengths.push_back(size);
    lengths.push_back(65536);
    for (std::uint64_t size = 65537; size <= 0x80000000ull; size *= 4)
        lengths.push_back(static_cast<std::uint32_t>(size));
    lengths.push_back(0xFFFFFFFFu);

    std::unique_ptr<RawPeer> connection;
    std::size_t connections = 0;
    for (const std::uint32_t length : lengths) {
        SCOPED_TRACE("frame of " + std::to_string(length) + " bytes");
        if (!connection || connection->Closed()) {
            connection = std::make_unique<RawPeer>(Malformed);
            ASSERT_NO_FATAL_FAILURE(Open(*connection, PeerAddress(connections++ % 50), false));
        }
        RawPeer& peer = *connection;
        // A block of piece 0 nobody asked for, as long as the prefix says.
        Bytes frame;
        PutUint32(frame, length);
        frame.push_back(PieceId);
        PutUint32(frame, 0);
        PutUint32(frame, 0);
        const std::size_t body = std::min<std::uint64_t>(length, std::uint64_t{1} << 20);
        frame.resize(4 + std::max<std::size_t>(body, 9), 0x5A);
        peer.Send(frame);
        if (length > 65536)
            EXPECT_TRUE(peer.WaitClosed(Clock::now() + 10s)) << "a frame above 64 KiB was accepted";
        else
            peer.ReadUntil([](const WireMessage&) { return false; }, Clock::now() + 50ms);
        EXPECT_EQ(peer.Malformations, std::vector<std::string>{});
        EXPECT_TRUE(peer.Pieces.empty()) << "piece data nobody requested";
    }
    connection.reset();
    ASSERT_NO_FATAL_FAILURE(ExpectStillServing(HonestAddress(1)));
    const std::int64_t after = ResidentKiB();
    // Generous: the sanitizers' quarantine keeps freed buffers resident for a while.
    EXPECT_LT(after - before, 96 * 1024)
        << "resident set grew from " << before << " KiB to " << after << " KiB";
}

} // namespace
