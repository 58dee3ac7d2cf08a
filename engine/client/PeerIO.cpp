/*
 * Runs each peer receive and send as a chain of callbacks over a reused record taken from a
 * RecordCache. A message receive goes through OnLength, OnHead and then, if bytes are left,
 * OnPieceData or OnBody; a handshake has the single step OnHandshake. Both chains finish in
 * EndReceive, which empties the record, gives it back and only then reports. A send is encoded and
 * enciphered on the calling thread, started on the I/O pool and finished in OnSent. The
 * thread-local starting pointer is what keeps a callback from running inside the Enqueue call that
 * began its operation.
 */
#include "engine/client/PeerIO.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/connections/RecordCache.hpp"
#include "engine/client/encryption/IEncryption.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace Kelvane::Client {

using Connections::IConnection;
using Connections::NetworkIO;
using Encryption::IEncryption;
using Messages::PeerMessage;

namespace {

// The id byte and the index and offset of a piece message: what is read of a
// frame before deciding where its body goes.
constexpr std::size_t FrameHead = 9;
constexpr std::uint8_t PieceId = Messages::PieceMessage::MessageId;

// Reads four bytes as a big-endian unsigned number: 00 00 40 09 gives 16393. Each byte is widened
// before its shift, because a plain byte would be promoted to a signed int and a high top byte
// would then reach the sign bit.
std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// The record whose public Enqueue call is running on this thread. Its
// callback must not run inside that call (the caller may hold state it is
// still changing), so an operation that completes at once from read-ahead
// bytes posts its callback instead.
thread_local const void* starting = nullptr;

// Marks a record as being started on this thread for the length of a scope. The previous value is
// restored rather than cleared, so an Enqueue call made within another one does not end the outer
// call's protection.
struct StartScope {
    explicit StartScope(const void* record) : outer(starting) { starting = record; }
    ~StartScope() { starting = outer; }
    const void* outer;
};

// Calls back directly when the operation completed after its Enqueue call returned or on another
// thread, and posts to the I/O pool when that call is still on this thread's stack. The record is
// compared by address only: it has already gone back to its cache and may be in use again, so it
// must not be dereferenced here.
template <typename F> void Deliver(const void* record, F&& call) {
    if (starting == record) {
        asio::post(Platform::IoPool::Instance().Context(), std::forward<F>(call));
        return;
    }
    call();
}

// Deciphers in place; a null decryptor leaves the bytes as they came. Across the steps of a
// receive each byte must pass through here exactly once and in arrival order.
void Decrypt(IEncryption* decryptor, std::span<std::uint8_t> bytes) {
    if (decryptor != nullptr && !bytes.empty())
        decryptor->Decrypt(bytes);
}

// State of one receive, kept alive by the raw pointer that the step callbacks carry. The spans
// handed to NetworkIO point into head or body, so the record may go back to its cache only when no
// receive is pending on it.
struct Receive {
    std::shared_ptr<IConnection> connection;
    std::shared_ptr<IEncryption> decryptor;
    std::shared_ptr<IRateLimiter> limiter;
    std::shared_ptr<ConnectionMonitor> monitor;
    std::shared_ptr<ConnectionMonitor> managerMonitor;
    // May be null; it supplies the piece count for the frame limit and is passed on to the
    // decoders.
    std::shared_ptr<TorrentManager> manager;
    // Just one of the two callbacks is set by an Enqueue call, and EndReceive tells a handshake
    // from a message by which one it finds.
    PeerIO::MessageReceived onMessage;
    PeerIO::HandshakeReceived onHandshake;
    // The handshake, or the length prefix and the head of a frame.
    std::array<std::uint8_t, PeerIO::HandshakeLength> head{};
    // The frame's length without its 4-byte prefix. OnLength writes it and headBytes before a
    // later step reads them, so they are not cleared between uses.
    std::uint32_t length = 0;
    // How many bytes after the prefix were read into head: the smaller of length and FrameHead, so
    // 5 for a frame of length 5 and 9 for one of length 16393.
    std::size_t headBytes = 0;
    // Holds the block alone for a piece message, but the whole frame with its prefix for other
    // messages; OnPieceData and OnBody each rely on their own layout.
    PooledBuffer body;
};

// State of one send. The buffer has to stay in the record until OnSent, because the span being
// sent points into it.
struct Send {
    PooledBuffer buffer;
    int count = 0;
    int dataBytes = 0; // the block bytes among count
    // The peer's and the manager's monitor, either of which may be null. OnSent feeds them itself,
    // since only it knows how the bytes split into data and protocol.
    std::shared_ptr<ConnectionMonitor> monitors[2];
    PeerIO::MessageSent onSent;
};

// The block bytes a message carries: they count as data, the rest as protocol.
int BlockBytes(const PeerMessage& message) {
    // A negative length counts as 0, so that it cannot lower the sum of a bundle.
    if (const auto* block = dynamic_cast<const Messages::PieceMessage*>(&message))
        return std::max(0, block->RequestLength);
    // Members are counted by recursion, so a bundle inside a bundle is covered too; null members
    // add nothing.
    if (const auto* bundle = dynamic_cast<const Messages::MessageBundle*>(&message)) {
        int bytes = 0;
        for (const auto& member : bundle->Messages)
            if (member)
                bytes += BlockBytes(*member);
        return bytes;
    }
    return 0;
}

Connections::RecordCache<Receive>& Receives() {
    static auto* cache = new Connections::RecordCache<Receive>(); // outlives transfers ending at exit
    return *cache;
}

// Left allocated on purpose, for the same reason as the cache of receives.
Connections::RecordCache<Send>& Sends() {
    static auto* cache = new Connections::RecordCache<Send>();
    return *cache;
}

// Ends a receive: the record goes back before the callback runs, the
// message (which holds no pooled frame buffer) goes to the caller.
void EndReceive(Receive* record, bool succeeded, std::shared_ptr<PeerMessage> message) noexcept {
    // The callbacks are taken out first, because after Give another operation may fill the same
    // record.
    auto onMessage = std::move(record->onMessage);
    auto onHandshake = std::move(record->onHandshake);
    // A moved-from std::function has an unspecified value. It is emptied explicitly, or a stale
    // handshake callback could make a later message receive look like a handshake.
    record->onMessage = nullptr;
    record->onHandshake = nullptr;
    // Dropping these references now keeps an idle record in the cache from holding a connection or
    // torrent alive.
    record->connection.reset();
    record->decryptor.reset();
    record->limiter.reset();
    record->monitor.reset();
    record->managerMonitor.reset();
    record->manager.reset();
    record->body.Release();
    Receives().Give(record);
    try {
        // The cast to HandshakeMessage inside relies on onHandshake being set only by
        // EnqueueReceiveHandshake, whose chain builds no other message type.
        Deliver(record, [onMessage = std::move(onMessage), onHandshake = std::move(onHandshake), succeeded,
                         message = std::move(message)]() {
            try {
                if (onHandshake)
                    onHandshake(succeeded, succeeded
                                               ? std::static_pointer_cast<Messages::HandshakeMessage>(message)
                                               : nullptr);
                else if (onMessage)
                    onMessage(succeeded, succeeded ? message : nullptr);
            } catch (...) {
                Platform::LogCurrentFailure("PeerIO receive callback exception: ");
            }
        });
    } catch (...) {
        Platform::LogCurrentFailure("PeerIO receive callback exception: ");
    }
}

// The single failure exit of the receive steps. EndReceive is noexcept, so a step's catch block
// cannot end a record that the step has already ended.
void Fail(Receive* record) noexcept {
    EndReceive(record, false, nullptr);
}

// Queues the next read and names the step that handles it. The read may complete before this
// returns, and the record may by then have been given back, so a step must not touch the record
// after calling this.
void ReceiveInto(Receive* record, std::span<std::uint8_t> into, std::optional<TransferType> countAs,
                 void (*next)(Receive*, bool)) {
    NetworkIO::EnqueueReceive(
        record->connection, into, record->limiter, record->monitor, record->managerMonitor,
        [record, next](bool succeeded, int) { next(record, succeeded); }, countAs);
}

// The full 68 bytes arrive in one receive, so there is no length to check; a decoder that throws
// turns into a failed receive.
void OnHandshake(Receive* record, bool succeeded) noexcept {
    if (!succeeded)
        return Fail(record);
    try {
        std::span<std::uint8_t> bytes(record->head);
        Decrypt(record->decryptor.get(), bytes);
        auto message = std::make_shared<Messages::HandshakeMessage>(ClientEngine::SupportsFastPeer);
        message->Decode(bytes, 0, PeerIO::HandshakeLength);
        EndReceive(record, true, std::move(message));
    } catch (...) {
        Fail(record);
    }
}

// Finishes a frame that was gathered whole in body.
void OnBody(Receive* record, bool succeeded) noexcept {
    if (!succeeded)
        return Fail(record);
    try {
        const std::size_t frame = 4 + static_cast<std::size_t>(record->length);
        auto bytes = record->body.First(frame);
        // OnLength and OnHead have deciphered the front already, so only the rest is done here.
        // With length 20 the frame is 24 bytes, the first 13 are plain and the last 11 are
        // deciphered.
        Decrypt(record->decryptor.get(), bytes.subspan(4 + record->headBytes));
        auto message = PeerMessage::DecodeMessage(bytes, 0, static_cast<int>(frame), record->manager);
        EndReceive(record, true, std::move(message));
    } catch (...) {
        Fail(record);
    }
}

void OnPieceData(Receive* record, bool succeeded) noexcept {
    if (!succeeded)
        return Fail(record);
    try {
        // OnHead comes here only with a full 9-byte head and at least one byte left, so the
        // subtraction cannot wrap: length 16393 leaves a block of 16384.
        const std::size_t blockLength = record->length - FrameHead;
        Decrypt(record->decryptor.get(), record->body.First(blockLength));
        // The block was received straight into the buffer the message keeps.
        auto message = std::make_shared<Messages::PieceMessage>();
        // In head the prefix takes bytes 0 to 3, the id byte 4, the index bytes 5 to 8 and the
        // offset bytes 9 to 12.
        message->PieceIndex = static_cast<int>(Load32(record->head.data() + 5));
        message->StartOffset = static_cast<int>(Load32(record->head.data() + 9));
        message->RequestLength = static_cast<int>(blockLength);
        message->DataOffset = 4 + static_cast<int>(FrameHead);
        // Ownership moves to the message before EndReceive releases whatever the record still
        // holds.
        message->Data = std::move(record->body);
        EndReceive(record, true, std::move(message));
    } catch (...) {
        Fail(record);
    }
}

// Chooses where the rest of the frame goes once its first bytes are known: nowhere if the frame is
// complete, straight into a block buffer for a piece, or into a frame buffer for other messages.
void OnHead(Receive* record, bool succeeded) noexcept {
    if (!succeeded)
        return Fail(record);
    try {
        const std::size_t length = record->length;
        const std::size_t head = record->headBytes;
        Decrypt(record->decryptor.get(), std::span<std::uint8_t>(record->head).subspan(4, head));
        const std::size_t rest = length - head;
        // Frames of up to 9 bytes after the prefix fit in head and need no pooled buffer: length 5
        // is decoded from the 9 bytes in head.
        if (rest == 0) {
            auto message =
                PeerMessage::DecodeMessage(std::span<const std::uint8_t>(record->head).first(4 + length), 0,
                                           static_cast<int>(4 + length), record->manager);
            return EndReceive(record, true, std::move(message));
        }
        auto& buffers = ClientEngine::BufferManager();
        if (record->head[4] == PieceId && head == FrameHead) {
            // A block is never larger than a request may ask for; anything
            // bigger is no block of ours and is not buffered.
            if (rest > static_cast<std::size_t>(Messages::PieceMessage::MaxBlockLength))
                return Fail(record);
            buffers->GetBuffer(record->body, rest);
            return ReceiveInto(record, record->body.First(rest), TransferType::Data, &OnPieceData);
        }
        // The decoder needs the frame in one run, so the part already read and deciphered is
        // copied to the front and the remainder is received right behind it. For length 20 that is
        // 13 bytes copied and 11 still to come.
        buffers->GetBuffer(record->body, 4 + length);
        std::memcpy(record->body.Data(), record->head.data(), 4 + head);
        ReceiveInto(record, record->body.First(4 + length).subspan(4 + head), std::nullopt, &OnBody);
    } catch (...) {
        Fail(record);
    }
}

// Handles the 4-byte prefix. The first read asks for no more than these bytes, because a
// keep-alive has nothing after them and a longer read would wait for the next message.
void OnLength(Receive* record, bool succeeded) noexcept {
    if (!succeeded)
        return Fail(record);
    try {
        Decrypt(record->decryptor.get(), std::span<std::uint8_t>(record->head).first(4));
        const std::uint32_t length = Load32(record->head.data());
        if (length == 0)
            return EndReceive(record, true, std::make_shared<Messages::KeepAliveMessage>());
        // The frame limit comes before any buffer is sized from the length.
        const int pieceCount = record->manager ? record->manager->BitfieldLength() : 0;
        // The length is compared unsigned, so a prefix of FF FF FF FF is 4294967295 and fails here
        // instead of passing as a negative number.
        if (length > PeerMessage::MaxMessageLength(pieceCount))
            return Fail(record);
        record->length = length;
        record->headBytes = std::min<std::size_t>(length, FrameHead);
        ReceiveInto(record, std::span<std::uint8_t>(record->head).subspan(4, record->headBytes), std::nullopt,
                    &OnHead);
    } catch (...) {
        Fail(record);
    }
}

// Single end of a send, successful or not. Nothing is counted in the monitors for a failed send,
// and the callback then gets a count of 0.
void OnSent(Send* record, bool succeeded) noexcept {
    auto onSent = std::move(record->onSent);
    record->onSent = nullptr;
    const int count = record->count;
    if (succeeded) {
        // A lone piece message with a 16384-byte block is 16397 bytes long: 16384 go to Data and
        // the 13 bytes of prefix, id, index and offset to Protocol.
        const int data = std::min(record->dataBytes, count);
        for (const auto& monitor : record->monitors) {
            if (!monitor)
                continue;
            if (data > 0)
                monitor->BytesSent(data, TransferType::Data);
            if (count > data)
                monitor->BytesSent(count - data, TransferType::Protocol);
        }
    }
    record->monitors[0].reset();
    record->monitors[1].reset();
    // The buffer goes back before the callback runs, so a callback that sends again can reuse it.
    record->buffer.Release();
    Sends().Give(record);
    try {
        Deliver(record, [onSent = std::move(onSent), succeeded, count]() {
            try {
                if (onSent)
                    onSent(succeeded, succeeded ? count : 0);
            } catch (...) {
                Platform::LogCurrentFailure("PeerIO send callback exception: ");
            }
        });
    } catch (...) {
        Platform::LogCurrentFailure("PeerIO send callback exception: ");
    }
}

// Enciphers the record's first count bytes and sends them from the I/O pool;
// they are counted when the send is done, blocks as data and the rest as protocol.
void StartSend(Send* record, std::shared_ptr<IConnection> connection, IEncryption* encryptor, int count,
               int dataBytes, std::shared_ptr<IRateLimiter> rateLimiter,
               std::shared_ptr<ConnectionMonitor> peerMonitor,
               std::shared_ptr<ConnectionMonitor> managerMonitor) {
    // Enciphering happens here, before the post, so the encryptor sees messages in the order of
    // the calls and is not needed once this returns.
    auto bytes = record->buffer.First(static_cast<std::size_t>(count));
    if (encryptor)
        encryptor->Encrypt(bytes);
    record->count = count;
    record->dataBytes = dataBytes;
    record->monitors[0] = std::move(peerMonitor);
    record->monitors[1] = std::move(managerMonitor);
    // The lambda owns the connection and the limiter until the send is queued; the bytes are a
    // view into the record's buffer, which stays put until OnSent.
    auto start = [connection = std::move(connection), bytes, limiter = std::move(rateLimiter), record] {
        NetworkIO::EnqueueSend(connection, bytes, limiter, nullptr, nullptr,
                               [record](bool succeeded, int) { OnSent(record, succeeded); });
    };
    // Sockets are driven from the I/O pool only: a send started here
    // would contend with the pool's receives for the socket's locks.
    if (Platform::IoPool::IsPoolThread())
        start();
    else
        asio::post(Platform::IoPool::Instance().Context(), std::move(start));
}

} // namespace

void PeerIO::EnqueueReceiveHandshake(std::shared_ptr<IConnection> connection,
                                     std::shared_ptr<IEncryption> decryptor, HandshakeReceived callback) {
    Receive* record = Receives().Take();
    // Opened before the first read, so that a failure or an immediate completion below is posted
    // and not run inside this call.
    StartScope scope(record);
    record->connection = std::move(connection);
    record->decryptor = std::move(decryptor);
    record->onHandshake = std::move(callback);
    try {
        ReceiveInto(record, std::span<std::uint8_t>(record->head), TransferType::Protocol, &OnHandshake);
    } catch (...) {
        Fail(record);
    }
}

void PeerIO::EnqueueReceiveMessage(std::shared_ptr<IConnection> connection,
                                   std::shared_ptr<IEncryption> decryptor,
                                   std::shared_ptr<IRateLimiter> rateLimiter,
                                   std::shared_ptr<ConnectionMonitor> peerMonitor,
                                   std::shared_ptr<TorrentManager> manager, MessageReceived callback) {
    Receive* record = Receives().Take();
    StartScope scope(record);
    record->connection = std::move(connection);
    record->decryptor = std::move(decryptor);
    record->limiter = std::move(rateLimiter);
    record->monitor = std::move(peerMonitor);
    // The monitor is fetched before manager is moved into the record on the next statement;
    // without a manager only the peer's monitor counts.
    if (manager)
        record->managerMonitor = manager->Monitor();
    record->manager = std::move(manager);
    record->onMessage = std::move(callback);
    try {
        ReceiveInto(record, std::span<std::uint8_t>(record->head).first(4), std::nullopt, &OnLength);
    } catch (...) {
        Fail(record);
    }
}

void PeerIO::EnqueueSendMessage(std::shared_ptr<IConnection> connection,
                                std::shared_ptr<IEncryption> encryptor,
                                std::shared_ptr<Messages::PeerMessage> message,
                                std::shared_ptr<IRateLimiter> rateLimiter,
                                std::shared_ptr<ConnectionMonitor> peerMonitor,
                                std::shared_ptr<ConnectionMonitor> managerMonitor, MessageSent callback) {
    // Encoding errors are not thrown to the caller. They leave count at 0, which
    // EnqueueSendEncoded rejects, so the callback reports them like other failed sends.
    PooledBuffer buffer;
    int count = 0; // stays 0 when the message cannot be encoded: the send then fails
    int dataBytes = 0;
    try {
        if (!message)
            throw Platform::ArgumentNullException("message");
        const int length = message->ByteLength();
        if (length <= 0)
            throw Common::MessageException("A message must encode to at least one byte");
        ClientEngine::BufferManager()->GetBuffer(buffer, static_cast<std::size_t>(length));
        auto bytes = buffer.First(static_cast<std::size_t>(length));
        // A pooled buffer holds what its last user left: cleared first, so a
        // byte the encoder skips goes out as zero, never as someone's data.
        std::memset(bytes.data(), 0, bytes.size());
        // The encoder must write exactly what ByteLength promised; a mismatch would put the other
        // side out of step with the frame boundaries.
        if (message->Encode(buffer.Span(), 0) != length)
            throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
        dataBytes = BlockBytes(*message);
        count = length;
    } catch (...) {
        count = 0;
    }
    EnqueueSendEncoded(std::move(connection), std::move(encryptor), std::move(buffer), count, dataBytes,
                       std::move(rateLimiter), std::move(peerMonitor), std::move(managerMonitor),
                       std::move(callback));
}

void PeerIO::EnqueueSendEncoded(std::shared_ptr<IConnection> connection,
                                std::shared_ptr<IEncryption> encryptor, PooledBuffer bytes, int count,
                                int dataBytes, std::shared_ptr<IRateLimiter> rateLimiter,
                                std::shared_ptr<ConnectionMonitor> peerMonitor,
                                std::shared_ptr<ConnectionMonitor> managerMonitor, MessageSent callback) {
    Send* record = Sends().Take();
    StartScope scope(record);
    record->onSent = std::move(callback);
    record->count = 0;
    record->buffer = std::move(bytes);
    try {
        // Accepts a count from 1 to the buffer's size and dataBytes from 0 to count. The checks
        // throw so that bad arguments share the catch below and end in OnSent, which gives back
        // the buffer and reports failure.
        if (count <= 0 || static_cast<std::size_t>(count) > record->buffer.Size() || dataBytes < 0 ||
            dataBytes > count)
            throw Platform::ArgumentOutOfRangeException("count");
        StartSend(record, std::move(connection), encryptor.get(), count, dataBytes, std::move(rateLimiter),
                  std::move(peerMonitor), std::move(managerMonitor));
    } catch (...) {
        OnSent(record, false);
    }
}

} // namespace Kelvane::Client
