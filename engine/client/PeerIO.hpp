// Framing of one peer connection: receives the fixed 68-byte handshake, then
// frames of a 4-byte big-endian length and a body, decoding each into a
// message; encodes, enciphers and sends outgoing messages. Bytes move through
// NetworkIO (chunks under the rate limiter, counted in the monitors) in
// buffers from ClientEngine::BufferManager().
//
// Every operation ends with exactly one callback, on an I/O thread and never
// inside the Enqueue call, telling success or failure; callers post to the
// engine loop and start the next receive from there (PeerIO never loops by
// itself). Connected peers are read by a ReceiveStream instead, which frames
// by the same rules without a hand-off per message. The length prefix is unsigned; a length above the frame
// limit (PeerMessage::MaxMessageLength of the torrent's piece count: 65536, or the bitfield's size when
// larger) ends the receive with failure before any buffer is sized from it; a decoding failure is a failed
// receive. Each message is decoded from its own frame only.
//
// The body of a piece message is received straight into the PooledBuffer the
// PieceMessage keeps (no copy); other frames go into a pooled frame buffer
// that is given back before the callback. A message handed over never holds
// a pooled frame buffer. Sending clears the bytes it encodes into, so stale
// pool contents never reach the wire. Nothing is allocated per message once
// the pools are warm: the operation records are reused.
#pragma once

#include "engine/client/runtime/PooledBuffer.hpp"

#include <functional>
#include <memory>

namespace Kelvane::Client::Connections {
class IConnection;
}
namespace Kelvane::Client::Encryption {
class IEncryption;
}
namespace Kelvane::Client::Messages {
class HandshakeMessage;
class PeerMessage;
} // namespace Kelvane::Client::Messages

namespace Kelvane::Client {

class ConnectionMonitor;
class IRateLimiter;
class TorrentManager;

class PeerIO {
public:
    static constexpr int HandshakeLength = 68;
    // The frame limit of a torrent whose piece count is unknown.
    static constexpr int MaxMessageLength = 65536;

    using HandshakeReceived =
        std::function<void(bool succeeded, std::shared_ptr<Messages::HandshakeMessage> message)>;
    using MessageReceived =
        std::function<void(bool succeeded, std::shared_ptr<Messages::PeerMessage> message)>;
    using MessageSent = std::function<void(bool succeeded, int count)>;

    // 68 bytes, deciphered, no limiter and no monitors.
    static void EnqueueReceiveHandshake(std::shared_ptr<Connections::IConnection> connection,
                                        std::shared_ptr<Encryption::IEncryption> decryptor,
                                        HandshakeReceived callback);
    // One frame; a length of 0 is a KeepAliveMessage. The manager gives the
    // decoders the torrent's piece count (TorrentManager::BitfieldLength).
    static void EnqueueReceiveMessage(std::shared_ptr<Connections::IConnection> connection,
                                      std::shared_ptr<Encryption::IEncryption> decryptor,
                                      std::shared_ptr<IRateLimiter> rateLimiter,
                                      std::shared_ptr<ConnectionMonitor> peerMonitor,
                                      std::shared_ptr<TorrentManager> manager, MessageReceived callback);
    // Encodes the whole message (a bundle: all members) into one buffer on
    // the calling thread, enciphers it and sends it from the I/O pool; the
    // count is the bytes sent. When the send is done the monitors count the
    // block bytes as data and the rest as protocol.
    static void EnqueueSendMessage(std::shared_ptr<Connections::IConnection> connection,
                                   std::shared_ptr<Encryption::IEncryption> encryptor,
                                   std::shared_ptr<Messages::PeerMessage> message,
                                   std::shared_ptr<IRateLimiter> rateLimiter,
                                   std::shared_ptr<ConnectionMonitor> peerMonitor,
                                   std::shared_ptr<ConnectionMonitor> managerMonitor, MessageSent callback);

    // Sends bytes already encoded (a run of messages laid out by the caller,
    // blocks read straight into place): the first count bytes of the buffer,
    // enciphered in place, then sent from the I/O pool; the buffer goes back
    // when the send is done. dataBytes of them count as data, the rest as
    // protocol.
    static void EnqueueSendEncoded(std::shared_ptr<Connections::IConnection> connection,
                                   std::shared_ptr<Encryption::IEncryption> encryptor, PooledBuffer bytes,
                                   int count, int dataBytes, std::shared_ptr<IRateLimiter> rateLimiter,
                                   std::shared_ptr<ConnectionMonitor> peerMonitor,
                                   std::shared_ptr<ConnectionMonitor> managerMonitor, MessageSent callback);

    PeerIO() = delete;
};

} // namespace Kelvane::Client
