// The web seed's receive side against a small range server on loopback: the
// piece frames it hands out are byte-exact whatever the size of the
// receiver's buffer (a frame split over many receives, a block whose bytes
// come from two files' ranges), and a range that fails ends in a choke that
// follows whole frames only.
#include "engine/client/connections/HttpConnection.hpp"
#include "engine/common/Torrent.hpp"
#include "tests/support/HttpFixtureServer.hpp"
#include "tests/support/Watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Kelvane::Client::Connections::HttpConnection;
using Kelvane::Testing::HttpFixtureServer;
using namespace std::chrono_literals;

// A piece is two blocks. The files hold 70000 bytes together, which makes three pieces, the last
// one 4464 bytes long.
constexpr int PieceLength = 32768;
constexpr int BlockLength = 16384;
// Bytes 16384 to 32767 of the torrent take 3616 bytes from the end of the first file and 12768
// from the start of the second.
constexpr std::size_t FileA = 20000; // the second block of piece 0 spans both files
constexpr std::size_t FileB = 50000;

// The i * 131 term alone repeats every 256 bytes, so data taken from a wrong block could still
// match. Adding i >> 9 shifts the pattern every 512 bytes: a read 16384 bytes too far is off by 32
// in each byte. The seed sets the two files apart.
std::string Bytes(std::size_t count, unsigned seed) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return out;
}

std::shared_ptr<Kelvane::Common::Torrent> TwoFileTorrent() {
    // Rounds up: (70000 + 32767) / 32768 = 3.
    const std::size_t pieces = (FileA + FileB + PieceLength - 1) / PieceLength;
    // Bencoded by hand, so each length prefix must match its string and the keys must stay in
    // sorted order. The 20-byte piece hashes are filler that the data does not match; the tests
    // compare the bytes themselves.
    const std::string info = "d5:filesld6:lengthi" + std::to_string(FileA) + "e4:pathl5:a.bineed6:lengthi" +
                             std::to_string(FileB) + "e4:pathl5:b.bineee4:name1:T12:piece lengthi" +
                             std::to_string(PieceLength) + "e6:pieces" + std::to_string(pieces * 20) + ":" +
                             std::string(pieces * 20, 'h') + "e";
    const std::string text = "d4:info" + info + "e";
    return Kelvane::Common::Torrent::Load(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Answers "Range: bytes=a-b" with 206 and the slice; failing names a file that gets 404.
HttpFixtureServer::Handler RangeServer(const std::string& a, const std::string& b, std::string failing = {}) {
    // The contents are captured by value, so the handler keeps its own copies and file points into
    // those.
    return [a, b, failing](const HttpFixtureServer::Request& request) {
        HttpFixtureServer::Reply reply;
        // The target is the base path /s/, the torrent name T and the file's path, so it has to
        // follow any change to the base in Connect or the names in TwoFileTorrent.
        const std::string* file = request.Target == "/s/T/a.bin"   ? &a
                                  : request.Target == "/s/T/b.bin" ? &b
                                                                   : nullptr;
        if (!file || request.Target == failing) {
            reply.Status = 404;
            reply.Reason = "Not Found";
            return reply;
        }
        const std::string range = request.Header("Range");
        const auto dash = range.find('-');
        // The digits start after the six characters of "bytes=". For "bytes=16384-19999" first is
        // 16384 and last 19999.
        const std::size_t first = std::stoull(range.substr(6, dash - 6));
        const std::size_t last = std::stoull(range.substr(dash + 1));
        reply.Status = 206;
        reply.Reason = "Partial Content";
        reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(file->size()));
        // Both ends of a range are inclusive, hence the + 1: 16384-19999 is 3616 bytes.
        reply.Body = file->substr(first, last - first + 1);
        return reply;
    };
}

void PutUint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Most significant byte first. The counter must be signed, since the loop ends when it drops
    // to -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t ReadUint32(const std::vector<std::uint8_t>& in, std::size_t at) {
    // Reverses PutUint32: 0, 0, 0x40, 0x09 gives 16393. The caller makes sure that four bytes are
    // there.
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
           (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
}

bool SameBytes(const std::vector<std::uint8_t>& got, std::size_t at, const std::string& want,
               std::size_t from, std::size_t count) {
    // Neither index is checked, so callers confirm the received size first.
    for (std::size_t i = 0; i < count; ++i)
        if (got[at + i] != static_cast<std::uint8_t>(want[from + i]))
            return false;
    return true;
}

struct Request {
    int Piece, Offset, Length;
};

// Every block of the torrent, in order.
std::vector<Request> AllBlocks() {
    std::vector<Request> out;
    const int size = static_cast<int>(FileA + FileB);
    // Starts at 0, 16384, 32768, 49152 and 65536. The last becomes piece 2, offset 0, cut to the
    // 4464 bytes that remain.
    for (int start = 0; start < size; start += BlockLength)
        out.push_back({start / PieceLength, start % PieceLength, std::min(BlockLength, size - start)});
    return out;
}

std::vector<std::uint8_t> RequestFrames(const std::vector<Request>& requests) {
    std::vector<std::uint8_t> out;
    for (const auto& r : requests) {
        // The length counts what follows it: one id byte and three 4-byte numbers. A whole request
        // frame is therefore 17 bytes.
        PutUint32(out, 13);
        out.push_back(6);
        PutUint32(out, static_cast<std::uint32_t>(r.Piece));
        PutUint32(out, static_cast<std::uint32_t>(r.Offset));
        PutUint32(out, static_cast<std::uint32_t>(r.Length));
    }
    return out;
}

std::shared_ptr<HttpConnection> Connect(const HttpFixtureServer& server) {
    auto connection = std::make_shared<HttpConnection>(Kelvane::Platform::Uri::Parse(server.Url("/s/")));
    connection->SetTorrent(TwoFileTorrent());
    return connection;
}

// Receives with buffers of chunk bytes until want bytes are in (or a receive fails).
std::vector<std::uint8_t> ReceiveUpTo(HttpConnection& connection, std::size_t chunk, std::size_t want) {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(chunk);
    // The last receive may bring more than want, so a want of 1 means one successful receive of up
    // to chunk bytes.
    while (got.size() < want) {
        auto result = connection.BeginReceive(buffer, nullptr, {});
        if (!result->Wait(30s))
            break;
        int n = 0;
        try {
            n = connection.EndReceive(result);
        } catch (const std::exception&) {
            // A failure is not reported here; the caller sees it as fewer bytes than it asked for.
            break;
        }
        EXPECT_GT(n, 0);
        EXPECT_LE(static_cast<std::size_t>(n), chunk);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    return got;
}

TEST(HttpConnectionIntegrationTest, FramesAreExactWhateverTheReceiveSize) {
    Kelvane::Testing::Watchdog watchdog(120s, "HttpConnectionIntegrationTest");
    const std::string a = Bytes(FileA, 1);
    const std::string b = Bytes(FileB, 2);
    // The torrent's data is its files end to end, so a block's place in the torrent is also its
    // index in this string.
    const std::string whole = a + b;
    HttpFixtureServer server(RangeServer(a, b));
    const auto blocks = AllBlocks();
    std::size_t expected = 0;
    // Each block comes with a 13-byte header, so five blocks make 65 + 70000 = 70065 bytes.
    for (const auto& block : blocks)
        expected += 13 + static_cast<std::size_t>(block.Length);

    // One byte at a time, just a length prefix, just a header, a size that fits no boundary,
    // exactly one full frame (13 + 16384), and more than the whole answer.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{13}, std::size_t{1000},
                                    std::size_t{16397}, std::size_t{131072}}) {
        SCOPED_TRACE("receive size " + std::to_string(chunk));
        auto connection = Connect(server);
        const auto frames = RequestFrames(blocks);
        // Cut inside a frame: the two sends are joined.
        const std::size_t cut = 20;
        // Twenty bytes are the first 17-byte request and three bytes of the second one's length
        // prefix, so even that number is split.
        auto sent = connection->BeginSend(std::span(frames).first(cut), nullptr, {});
        EXPECT_EQ(connection->EndSend(sent), static_cast<int>(cut));
        sent = connection->BeginSend(std::span(frames).subspan(cut), nullptr, {});
        EXPECT_EQ(connection->EndSend(sent), static_cast<int>(frames.size() - cut));

        const auto got = ReceiveUpTo(*connection, chunk, expected);
        // Has to stop the test on a mismatch, because the loop below indexes got without checks.
        ASSERT_EQ(got.size(), expected);
        std::size_t at = 0;
        for (const auto& block : blocks) {
            // The length covers the id, piece and offset (9 bytes) and the data, but not itself:
            // 16393 for a full block, 4473 for the last.
            ASSERT_EQ(ReadUint32(got, at), 9u + static_cast<std::uint32_t>(block.Length));
            EXPECT_EQ(got[at + 4], 7);
            EXPECT_EQ(ReadUint32(got, at + 5), static_cast<std::uint32_t>(block.Piece));
            EXPECT_EQ(ReadUint32(got, at + 9), static_cast<std::uint32_t>(block.Offset));
            const std::size_t start = static_cast<std::size_t>(block.Piece) * PieceLength + block.Offset;
            EXPECT_TRUE(SameBytes(got, at + 13, whole, start, static_cast<std::size_t>(block.Length)))
                << "block " << block.Piece << "/" << block.Offset;
            at += 13 + static_cast<std::size_t>(block.Length);
        }
        connection->Dispose();
    }
}

TEST(HttpConnectionIntegrationTest, AFailedRangeEndsInAChokeAfterWholeFramesOnly) {
    Kelvane::Testing::Watchdog watchdog(120s, "HttpConnectionIntegrationTest");
    const std::string a = Bytes(FileA, 3);
    const std::string b = Bytes(FileB, 4);
    // The second block starts in a.bin, so its first 3616 bytes can be fetched before b.bin
    // answers 404. They must not come out as part of a frame.
    HttpFixtureServer server(RangeServer(a, b, "/s/T/b.bin"));
    const auto blocks = AllBlocks();
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{131072}}) {
        SCOPED_TRACE("receive size " + std::to_string(chunk));
        auto connection = Connect(server);
        const auto frames = RequestFrames(blocks);
        connection->EndSend(connection->BeginSend(frames, nullptr, {}));
        // At most the one block that lies in a.bin alone, then the choke.
        std::vector<std::uint8_t> got;
        for (bool choked = false; !choked;) {
            const auto more = ReceiveUpTo(*connection, chunk, 1);
            ASSERT_FALSE(more.empty()) << "the connection gave nothing more";
            got.insert(got.end(), more.begin(), more.end());
            // Rescans from the first frame after each receive, stepping by the length prefixes so
            // that a zero inside block data is not taken for a choke. A frame still coming in
            // moves at past the end, which stops the scan until more has arrived.
            for (std::size_t at = 0; at + 5 <= got.size();) {
                if (got[at + 4] == 0) {
                    choked = true;
                    break;
                }
                at += 4 + ReadUint32(got, at);
            }
        }
        std::size_t at = 0;
        // The scan above stepped over these frames to reach the choke, so they are complete and
        // can be read without further size checks.
        while (at + 5 <= got.size() && got[at + 4] == 7) {
            ASSERT_EQ(ReadUint32(got, at), 9u + BlockLength);
            EXPECT_EQ(ReadUint32(got, at + 5), 0u);
            EXPECT_EQ(ReadUint32(got, at + 9), 0u);
            EXPECT_TRUE(SameBytes(got, at + 13, a, 0, BlockLength));
            at += 13 + BlockLength;
        }
        // Nothing may follow the choke, which is a 4-byte length and one id byte. The total is 5
        // bytes with no block before it, or 16397 + 5 = 16402 with one.
        ASSERT_EQ(got.size(), at + 5) << "a choke after whole frames";
        EXPECT_EQ(ReadUint32(got, at), 1u);
        EXPECT_EQ(got[at + 4], 0) << "choke";
        connection->Dispose();
    }
}

} // namespace
