// The one place where the engine moves bytes over peer connections. A caller
// asks for an exact number of bytes into or out of a buffer; NetworkIO makes
// connection calls until the range is done, asks the rate limiter before each
// call, counts the bytes in the monitors, and reports once.
//
// Rate limiting: one unit of the limiter's budget pays for ChunkLength bytes.
// Each call asks for the units of the whole rest of the range, then of up to
// MaxChunksPerCall chunks, then of a single chunk, so a transfer costs one
// call whenever the budget allows (and always under a limiter that only
// gates, like the disk writer's). A transfer the limiter refuses waits
// in a queue, drained every QueueInterval on the I/O pool; nobody waits.
//
// Threads: completions run on the I/O pool. A connection that already holds
// the bytes (read ahead) completes at once, so the callback may run inside
// the Enqueue call itself; callers that must not be re-entered post. The
// callback is never called with a lock of NetworkIO held, and a failure it
// throws is logged, not propagated.
//
// Connects: a 10 s time-out disposes the connection, which fails the connect.
// HalfOpens counts the connects in flight (ConnectionManager's limit).
#pragma once

#include "engine/client/rates/TransferType.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace Kelvane::Client {
class ConnectionMonitor;
class IRateLimiter;
} // namespace Kelvane::Client

namespace Kelvane::Client::Connections {

class IConnection;

class NetworkIO {
public:
    static constexpr int ChunkLength = 2080;
    static constexpr int MaxChunksPerCall = 8;
    static constexpr std::chrono::milliseconds QueueInterval{100};
    static constexpr std::chrono::seconds ConnectTimeout{10};
    // Transfers of at least this many bytes count as data, smaller ones as
    // protocol, unless the caller says what they carry.
    static constexpr int DataTransferThreshold = 16384;

    // succeeded, and the whole count on success (0 for a connect); 0 on failure.
    using IOCompletedCallback = std::function<void(bool succeeded, int transferred)>;

    // Every failure (the connection throws, the peer closes, a call cannot
    // start) ends in callback(false, 0); NetworkIO never closes a connection
    // itself except by the connect time-out. The buffer, the limiter and the
    // monitors (each may be null) must stay valid until the callback.
    static void EnqueueReceive(const std::shared_ptr<IConnection>& connection, std::span<std::uint8_t> buffer,
                               const std::shared_ptr<IRateLimiter>& rateLimiter,
                               const std::shared_ptr<ConnectionMonitor>& peerMonitor,
                               const std::shared_ptr<ConnectionMonitor>& managerMonitor,
                               IOCompletedCallback callback, std::optional<TransferType> countAs = {});
    // One connection read of at most buffer.size() bytes, after the limiter's
    // permit: callback(true, n) with the n > 0 bytes that arrived. For callers
    // that frame a stream themselves; they count the bytes in their monitors.
    static void EnqueueReceiveSome(const std::shared_ptr<IConnection>& connection,
                                   std::span<std::uint8_t> buffer,
                                   const std::shared_ptr<IRateLimiter>& rateLimiter,
                                   IOCompletedCallback callback);
    static void EnqueueSend(const std::shared_ptr<IConnection>& connection,
                            std::span<const std::uint8_t> buffer,
                            const std::shared_ptr<IRateLimiter>& rateLimiter,
                            const std::shared_ptr<ConnectionMonitor>& peerMonitor,
                            const std::shared_ptr<ConnectionMonitor>& managerMonitor,
                            IOCompletedCallback callback, std::optional<TransferType> countAs = {});
    // callback(true, 0) once connected; (false, 0) on failure or time-out.
    // The callback always runs on the I/O pool, never inside this call.
    static void EnqueueConnect(const std::shared_ptr<IConnection>& connection, IOCompletedCallback callback,
                               std::chrono::steady_clock::duration timeout = ConnectTimeout);

    static int HalfOpens();
    // Transfers waiting for the limiter.
    static std::size_t QueuedTransfers();
    // One drain of the queues: every transfer queued before the call asks its
    // limiter once more (sends first); the refused ones wait for the next.
    static void ProcessQueues();

    NetworkIO() = delete;
};

} // namespace Kelvane::Client::Connections
