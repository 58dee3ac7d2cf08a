// A peer written by hand on a plain TCP socket, for tests that must send what
// no well-behaved client would: it handshakes (no extension bits offered),
// sends any bytes it is given, and reads the other side's messages frame by
// frame, judging each with a validator the test supplies. It depends on
// nothing of the engine, so it can talk to any BitTorrent peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Testing {

using Bytes = std::vector<std::uint8_t>;

enum WireId : int {
    KeepAliveId = -1,
    ChokeId = 0,
    UnchokeId = 1,
    InterestedId = 2,
    NotInterestedId = 3,
    HaveId = 4,
    BitfieldId = 5,
    RequestId = 6,
    PieceId = 7,
    CancelId = 8,
    PortId = 9,
    ExtendedId = 20,
};

inline void PutUint32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline std::uint32_t GetUint32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// A frame: length prefix, id, payload.
inline Bytes Frame(int id, const Bytes& payload = {}) {
    Bytes out;
    PutUint32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out.push_back(static_cast<std::uint8_t>(id));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes RequestFrame(std::uint32_t index, std::uint32_t offset, std::uint32_t length) {
    Bytes payload;
    PutUint32(payload, index);
    PutUint32(payload, offset);
    PutUint32(payload, length);
    return Frame(RequestId, payload);
}

struct WireMessage {
    int Id = KeepAliveId;
    Bytes Payload;
};

class RawPeer {
public:
    using Clock = std::chrono::steady_clock;
    // "" for a well-formed message, else what is wrong with it.
    using Validator = std::function<std::string(const WireMessage&)>;

    explicit RawPeer(Validator validator = {}) : validator_(std::move(validator)) {}
    ~RawPeer() { Close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // A TCP connection from localAddress (any port) to host:port.
    bool Connect(const std::string& localAddress, const std::string& host, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
            ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1)
            return false;
        // A peer that stops reading makes a send fail after 2 s instead of hanging the test.
        const timeval timeout{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        closed_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                  ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0;
        return !closed_;
    }

    // Our handshake with a fresh random peer id, then theirs: protocol and
    // info hash must match.
    // With extensions, the extension protocol's bit is offered.
    bool Handshake(std::span<const std::uint8_t> infoHash, Clock::time_point deadline,
                   bool extensions = false) {
        const std::string protocol = "BitTorrent protocol";
        Bytes handshake;
        handshake.push_back(19);
        handshake.insert(handshake.end(), protocol.begin(), protocol.end());
        handshake.insert(handshake.end(), 8, 0);
        if (extensions)
            handshake[1 + protocol.size() + 5] |= 0x10;
        handshake.insert(handshake.end(), infoHash.begin(), infoHash.end());
        static std::mt19937 generator(std::random_device{}());
        std::string peerId = "-HT0001-";
        while (peerId.size() < 20)
            peerId.push_back(static_cast<char>('0' + generator() % 10));
        handshake.insert(handshake.end(), peerId.begin(), peerId.end());
        if (!Send(handshake))
            return false;
        if (!Fill(68, deadline))
            return false;
        const Bytes reply(pending_.begin(), pending_.begin() + 68);
        pending_.erase(pending_.begin(), pending_.begin() + 68);
        return reply[0] == 19 && std::equal(protocol.begin(), protocol.end(), reply.begin() + 1) &&
               std::equal(infoHash.begin(), infoHash.end(), reply.begin() + 28);
    }

    // Everything sent, or false: the other side closed, or stopped reading for 2 s.
    bool Send(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (closed_)
                return false;
            const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Reads messages until `until` accepts one, the connection closes or the
    // deadline passes; true when `until` accepted one. A frame cut by the
    // deadline stays buffered for the next call.
    bool ReadUntil(const std::function<bool(const WireMessage&)>& until, Clock::time_point deadline) {
        while (!closed_) {
            if (!Fill(4, deadline))
                return false;
            const auto length = GetUint32(pending_.data());
            // The largest honest message is a 16 KiB block with its header
            // (or a 16 KiB metadata piece after its small dictionary).
            if (length > 16384 + 256) {
                Malformations.push_back("a frame of " + std::to_string(length) + " bytes");
                Close();
                return false;
            }
            if (!Fill(4 + std::size_t{length}, deadline))
                return false;
            WireMessage message;
            if (length > 0) {
                message.Id = pending_[4];
                message.Payload.assign(pending_.begin() + 5, pending_.begin() + 4 + length);
            }
            pending_.erase(pending_.begin(), pending_.begin() + 4 + length);
            if (validator_)
                if (auto problem = validator_(message); !problem.empty())
                    Malformations.push_back(problem);
            switch (message.Id) {
            case UnchokeId:
                Unchoked = true;
                break;
            case ChokeId:
                Unchoked = false;
                break;
            case BitfieldId:
                RemoteBitfield = message.Payload;
                break;
            case PieceId:
                Pieces.push_back(message);
                break;
            default:
                break;
            }
            if (until(message))
                return true;
        }
        return false;
    }

    // Reads until the other side closes; false when it is still open at the deadline.
    bool WaitClosed(Clock::time_point deadline) {
        ReadUntil([](const WireMessage&) { return false; }, deadline);
        return closed_;
    }

    bool Closed() const { return closed_; }

    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        closed_ = true;
    }

    // What the validator found wrong, in order.
    std::vector<std::string> Malformations;
    // Every piece message received.
    std::vector<WireMessage> Pieces;
    std::optional<Bytes> RemoteBitfield;
    bool Unchoked = false;

private:
    // Until at least count bytes are buffered; false when the connection
    // closes or the deadline passes first.
    bool Fill(std::size_t count, Clock::time_point deadline) {
        std::uint8_t chunk[65536];
        while (pending_.size() < count) {
            if (closed_)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd wait{fd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
            if (ready <= 0)
                continue;
            const ssize_t read = ::recv(fd_, chunk, sizeof chunk, 0);
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0) {
                Close();
                return false;
            }
            pending_.insert(pending_.end(), chunk, chunk + read);
        }
        return true;
    }

    Validator validator_;
    Bytes pending_;
    int fd_ = -1;
    bool closed_ = false;
};

} // namespace Kelvane::Testing
