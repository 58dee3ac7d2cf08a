// The messages a connected peer sends us, framed and decoded on the I/O pool
// while the engine loop handles the ones before them.
//
// Why it exists: handing over one message at a time, and starting the next
// read only once the engine loop has handled it, costs two thread hand-offs
// per 16 KiB block, and on a fast link the hand-offs, not the bytes, become
// the limit. The stream instead reads whatever the socket holds (several
// blocks at once when the link is fast), decodes every whole frame in it and
// holds the messages for the engine loop, which takes them all at once
// (Take). Ready runs only when held messages appear while none were waiting,
// so a busy engine loop is told once for a whole run of messages.
//
// Framing rules, the same as PeerIO's: the 4-byte length prefix is unsigned;
// a length above the torrent's frame limit (PeerMessage::MaxMessageLength of
// TorrentManager::BitfieldLength) fails the stream before any buffer is sized
// from it; a length of 0 is a KeepAliveMessage; a piece message's block is
// copied into a PooledBuffer of its own (no larger than
// PieceMessage::MaxBlockLength); every other frame is decoded from its own
// bytes only. A frame that does not decode fails the stream. Bytes are
// deciphered once, in stream order, as they arrive.
//
// Bounds: reading pauses once MaxHeldBytes of frames wait for the engine loop
// and goes on when it takes them, so a peer faster than the engine cannot
// grow memory. The read buffer starts at InitialBufferSize, doubles up to
// MaxBufferSize while reads keep filling it (a fast peer), and grows past
// that only to hold one frame that is longer (a large bitfield).
//
// Accounting: piece blocks count as data in the peer's and the torrent's
// monitors, everything else as protocol. Reads go through NetworkIO under the
// torrent's download limiter.
//
// Threads: reads and decoding on the I/O pool (Start and Take only post the
// next read there); Take and Stop on the engine loop. A failure (the peer closes, a read fails, a frame is
// refused) ends the stream after the messages before it: Take hands those over and then reports the failure;
// Ready is called for it like for messages.
#pragma once

#include "engine/client/runtime/PooledBuffer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Kelvane::Client::Connections {
class IConnection;
}
namespace Kelvane::Client::Encryption {
class IEncryption;
}
namespace Kelvane::Client::Messages {
class PeerMessage;
}

namespace Kelvane::Client {

class ConnectionMonitor;
class IRateLimiter;
class TorrentManager;

class ReceiveStream : public std::enable_shared_from_this<ReceiveStream> {
public:
    static constexpr std::size_t InitialBufferSize = 16 * 1024;
    static constexpr std::size_t MaxBufferSize = 128 * 1024;
    static constexpr std::size_t MaxHeldBytes = 256 * 1024;

    using Ready = std::function<void()>;

    // Starts reading at once. The manager gives the frame limit and is the
    // torrent the messages are decoded for; any of decryptor, limiter,
    // monitor and manager may be null.
    static std::shared_ptr<ReceiveStream> Start(std::shared_ptr<Connections::IConnection> connection,
                                                std::shared_ptr<Encryption::IEncryption> decryptor,
                                                std::shared_ptr<IRateLimiter> rateLimiter,
                                                std::shared_ptr<ConnectionMonitor> peerMonitor,
                                                std::shared_ptr<TorrentManager> manager, Ready ready);

    ~ReceiveStream();
    ReceiveStream(const ReceiveStream&) = delete;
    ReceiveStream& operator=(const ReceiveStream&) = delete;

    // Appends the messages decoded so far to out, in the order they came, and
    // lets a paused stream read on. False once the stream has failed (out
    // then holds the messages before the failure, the last ones it will give).
    bool Take(std::vector<std::shared_ptr<Messages::PeerMessage>>& out);

    // Starts no further read and drops what is held; a read in flight ends
    // when its connection is disposed. Ready is not called again.
    void Stop();

    // Bytes of frames waiting for Take.
    std::size_t HeldBytes() const;

private:
    struct Private {};

public:
    ReceiveStream(Private, std::shared_ptr<Connections::IConnection> connection,
                  std::shared_ptr<Encryption::IEncryption> decryptor,
                  std::shared_ptr<IRateLimiter> rateLimiter, std::shared_ptr<ConnectionMonitor> peerMonitor,
                  std::shared_ptr<TorrentManager> manager, Ready ready);

private:
    void Pump() noexcept;
    void PumpOnPool();
    void OnRead(bool succeeded, int count) noexcept;
    // Takes count new bytes; false when the stream stops reading (paused,
    // stopped or failed).
    bool Consume(bool succeeded, int count) noexcept;
    // Decodes the whole frames in the buffer into decoded_; false on a
    // refused frame.
    bool Frame();
    bool PrepareBuffer();
    void Fail() noexcept;
    void Notify(std::unique_lock<std::mutex>& lock) noexcept;

    const std::shared_ptr<Connections::IConnection> connection_;
    const std::shared_ptr<Encryption::IEncryption> decryptor_;
    const std::shared_ptr<IRateLimiter> limiter_;
    const std::shared_ptr<ConnectionMonitor> peerMonitor_;
    const std::shared_ptr<ConnectionMonitor> managerMonitor_;
    const std::shared_ptr<TorrentManager> manager_;
    const Ready ready_;

    // Read side: touched only by the one read in flight (or the thread that
    // starts it), so unlocked.
    PooledBuffer buffer_;
    std::size_t capacity_ = InitialBufferSize;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t lastAsked_ = 0;
    std::vector<std::shared_ptr<Messages::PeerMessage>> decoded_;
    std::size_t decodedBytes_ = 0;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Messages::PeerMessage>> held_;
    std::size_t heldBytes_ = 0;
    bool notified_ = false; // Ready called and no Take since
    bool paused_ = false;   // no read in flight until Take
    bool failed_ = false;
    bool stopped_ = false;
};

} // namespace Kelvane::Client
