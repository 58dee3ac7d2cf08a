// The wire as libtorrent (python3-libtorrent) speaks it: a seeding libtorrent
// session on 127.0.0.3 is sent our handshake and extended handshake, and
// everything it answers goes through our decoders. It must take our
// handshake, read our "m" (it answers metadata requests under our id 2) and
// serve a block; we must read its handshake bits, its extended handshake, its
// have-all, the metadata pieces (compared with the info dictionary it made)
// and the block (compared with the files).
#include "engine/client/messages/PeerMessage.hpp"

#include "engine/client/messages/AllowedFastMessage.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/messages/HaveAllMessage.hpp"
#include "engine/client/messages/InterestedMessage.hpp"
#include "engine/client/messages/LTMetadata.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/common/InfoHash.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"

#include "tests/support/LtPeer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvane::Client::Messages;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Kelvane::Testing::LtFile;
using Kelvane::Testing::LtPeer;
using Kelvane::Testing::LtTorrent;
using Kelvane::Testing::TemporaryDirectory;

namespace {

// Stream-buffer iterators copy raw bytes, whereas formatted extraction would drop whitespace
// values. A file that cannot be opened gives an empty result.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A blocking TCP connection whose every wait ends within a few seconds.
class Wire {
public:
    // Binds to a chosen loopback address before connecting, so the peer sees the connection come
    // from there. Failure is not thrown but kept in connected_, which the test asserts before it
    // sends anything.
    Wire(const char* local, const char* remote, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Five seconds for each blocking receive or send, so a silent peer ends in a failed call
        // and not in a hanging test.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // The zeroed structure leaves the port at 0 for the bind, which lets the system pick a
        // free local port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, local, &address.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::inet_pton(AF_INET, remote, &address.sin_addr);
        // Set only after the bind, because the same structure now describes the remote end.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Wire() { ::close(fd_); }
    bool Connected() const { return connected_; }

    // Sizes the buffer by ByteLength and treats a partial send as failure. MSG_NOSIGNAL makes a
    // closed connection return an error here; without it SIGPIPE would end the whole test process.
    bool Send(const PeerMessage& message) {
        Bytes bytes(static_cast<std::size_t>(message.ByteLength()));
        message.Encode(bytes, 0);
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool Receive(Bytes& bytes, std::size_t count) {
        bytes.resize(count);
        // TCP keeps no message boundaries, so one read may bring only part of what was asked for.
        // Zero means the peer closed, a negative value a timeout or error. A count of 0 succeeds
        // without reading, which is what a keep-alive needs.
        for (std::size_t done = 0; done < count;) {
            const ssize_t got = ::recv(fd_, bytes.data() + done, count - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    // One framed message, or null when the peer is silent or gone.
    std::shared_ptr<PeerMessage> Next() {
        Bytes prefix;
        if (!Receive(prefix, 4))
            return nullptr;
        const std::uint32_t length = Message::ReadUInt(prefix, 0);
        // The expectation only records the failure; the condition below is what stops an oversized
        // length from being allocated and waited for.
        EXPECT_LE(length, PeerMessage::DefaultMaxMessageLength);
        Bytes frame;
        if (length > PeerMessage::DefaultMaxMessageLength || !Receive(frame, length))
            return nullptr;
        // DecodeMessage expects the frame with its length prefix, so the four bytes read first go
        // back in front.
        frame.insert(frame.begin(), prefix.begin(), prefix.end());
        return PeerMessage::DecodeMessage(frame, 0, static_cast<int>(frame.size()), nullptr);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Gives the test its own folder, a generated torrent and a running seed. Members are destroyed in
// reverse order, so seed_ goes before directory_, in whose folder it works. work_ refers into
// directory_ and must stay declared after it.
class MessagesInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the body may rely on seed_
        // being set.
        if (!LtPeer::Available())
            GTEST_SKIP() << "python3-libtorrent is not installed";
        // 300 small files with long names: an info dictionary above 16 KiB,
        // so the metadata travels in two pieces.
        std::vector<LtFile> files;
        // Each name has 83 characters, so 300 of them take 24900 bytes in the info dictionary
        // before any other field is counted.
        for (int i = 0; i < 300; ++i) {
            std::string number = std::to_string(i);
            // Pads to three digits: 7 becomes 007. The subtraction on an unsigned size holds
            // because i stays below 1000.
            number.insert(0, 3 - number.size(), '0');
            files.push_back({"file-" + number + "-" + std::string(70, 'x') + ".bin", 700});
        }
        // Beside the seed's folder go its logs: inside the test's folder.
        const auto seedFolder = work_ / "seed";
        made_ = LtPeer::Make(seedFolder, "payload", 16384, files);
        LtPeer::Options options;
        options.Torrent = made_.TorrentPath;
        options.Data = seedFolder;
        options.ListenAddress = "127.0.0.3";
        seed_ = std::make_unique<LtPeer>(options, Clock::now() + std::chrono::seconds(60));
    }

    // The torrent's bytes, its files one after the other in the torrent's order.
    Bytes Blob(const Kelvane::Common::Torrent& torrent) const {
        // Joined like this, the byte at offset o of piece p sits at p * 16384 + o, even where a
        // piece runs over the end of a file.
        Bytes blob;
        for (const auto& file : torrent.Files()) {
            const Bytes data = ReadFile(made_.DataRoot / file->Path());
            blob.insert(blob.end(), data.begin(), data.end());
        }
        return blob;
    }

    TemporaryDirectory directory_{"halvorn-messages"};
    const std::filesystem::path& work_ = directory_.Path();
    LtTorrent made_;
    std::unique_ptr<LtPeer> seed_;
};

} // namespace

TEST_F(MessagesInteropTest, LibtorrentSpeaksOurWire) {
    const auto torrent = Kelvane::Common::Torrent::Load(made_.TorrentPath.string());
    const auto infoHash = torrent->InfoHash();

    // Our end uses a loopback address different from the one the seed listens on.
    Wire wire("127.0.0.4", "127.0.0.3", seed_->Port());
    ASSERT_TRUE(wire.Connected());
    ASSERT_TRUE(wire.Send(HandshakeMessage(infoHash, "-KV0600-123456781234", "BitTorrent protocol")));
    Bytes bytes;
    // The handshake has no length prefix, so it is read as a fixed 68 bytes. Next can be used only
    // from here on; anything the peer sent after the handshake stays in the socket for it.
    ASSERT_TRUE(wire.Receive(bytes, 68)) << "libtorrent refused our handshake";
    HandshakeMessage theirs(true);
    theirs.Decode(bytes, 0, 68);
    EXPECT_EQ(theirs.ProtocolString, "BitTorrent protocol");
    EXPECT_EQ(theirs.InfoHash, infoHash);
    EXPECT_TRUE(theirs.SupportsExtendedMessaging);
    EXPECT_TRUE(theirs.SupportsFastPeer);
    EXPECT_EQ(theirs.PeerId.size(), 20u);
    EXPECT_EQ(theirs.PeerId.substr(0, 3), "-LT");

    ASSERT_TRUE(wire.Send(ExtendedHandshakeMessage(0, 6881)));
    // A choked peer is not served ordinary requests. Declaring interest asks the seed for the
    // unchoke that the block request below waits for.
    ASSERT_TRUE(wire.Send(InterestedMessage()));

    // Until we have the info dictionary and one block, or time runs out.
    const Bytes& info = torrent->InfoBytes();
    const Bytes blob = Blob(*torrent);
    // A dictionary that fits in one block would leave the placing of later metadata pieces
    // untested.
    ASSERT_GT(info.size(), static_cast<std::size_t>(LTMetadata::BlockSize));
    Bytes metadata(info.size());
    int metadataPieces = 0;
    bool haveAll = false, requested = false;
    std::shared_ptr<ExtendedHandshakeMessage> handshake;
    std::shared_ptr<PieceMessage> block;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Metadata and block travel independently, so the loop runs until both are complete, whichever
    // comes first. The deadline is checked between messages, while each wait inside Next is
    // bounded by the socket timeout.
    while (Clock::now() < deadline &&
           (metadataPieces < LTMetadata::PieceCount(static_cast<int>(info.size())) || !block)) {
        auto message = wire.Next();
        ASSERT_NE(message, nullptr) << "libtorrent went silent or closed the connection";
        // Kinds that match no branch are decoded and then ignored, since the seed may send others
        // in between. Decoding them without an exception is already part of the check.
        if (auto m = std::dynamic_pointer_cast<ExtendedHandshakeMessage>(message)) {
            handshake = m;
            EXPECT_EQ(m->MetadataSize, static_cast<int>(info.size()));
        } else if (std::dynamic_pointer_cast<HaveAllMessage>(message)) {
            haveAll = true;
        } else if (auto m = std::dynamic_pointer_cast<LTMetadata>(message)) {
            // A reject or a request here would carry no piece to copy, so the test stops.
            ASSERT_EQ(m->MessageType, LTMetadata::eMessageType::Data);
            EXPECT_EQ(m->TotalSize(), static_cast<int>(info.size()));
            // Each piece goes to its own place by index, so the order of arrival does not matter.
            std::copy(m->MetadataPiece.begin(), m->MetadataPiece.end(),
                      metadata.begin() + static_cast<long>(m->Piece) * LTMetadata::BlockSize);
            ++metadataPieces;
        } else if (auto m = std::dynamic_pointer_cast<PieceMessage>(message)) {
            block = m;
        }

        // Waits for both the extended handshake, which holds the id to use, and the have-all. The
        // requested flag keeps the requests from being sent again with each later message.
        if (handshake && !requested && haveAll) {
            requested = true;
            std::uint8_t theirMetadataId = 0;
            // Each side picks its own extension ids, so a request must carry the number the
            // receiver announced, not ours. Zero belongs to the extended handshake itself and can
            // therefore stand for "not found".
            for (const auto& support : handshake->Supports)
                if (support.Name == "ut_metadata")
                    theirMetadataId = support.MessageId;
            ASSERT_NE(theirMetadataId, 0) << "libtorrent announced no ut_metadata";
            for (int piece = 0; piece < LTMetadata::PieceCount(static_cast<int>(info.size())); ++piece) {
                ASSERT_TRUE(wire.Send(LTMetadata(theirMetadataId, LTMetadata::eMessageType::Request, piece)));
            }
        }
        // Tested apart from the chain above, on the same message. The request covers bytes 100 to
        // 5099 of piece 1, inside the 16384-byte piece and at an offset that is not a block
        // boundary.
        if (std::dynamic_pointer_cast<UnChokeMessage>(message)) {
            ASSERT_TRUE(wire.Send(RequestMessage(1, 100, 5000)));
        }
    }
    // The loop may also have ended at the deadline, so its results are checked again here.
    ASSERT_TRUE(handshake);
    EXPECT_TRUE(haveAll);
    EXPECT_EQ(metadata, info);
    ASSERT_TRUE(block) << "no block arrived";
    EXPECT_EQ(block->PieceIndex, 1);
    EXPECT_EQ(block->StartOffset, 100);
    // Must stop the test on a mismatch, because the comparison below reads 5000 bytes of the
    // block.
    ASSERT_EQ(block->RequestLength, 5000);
    // Bytes 16484 to 21483 of the payload. With files of 700 bytes the block spans several of
    // them, so a wrong file order would show.
    EXPECT_TRUE(std::equal(blob.begin() + 16384 + 100, blob.begin() + 16384 + 5100, block->Data.Data()));
}
