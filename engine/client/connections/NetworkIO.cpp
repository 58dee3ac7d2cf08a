#include "engine/client/connections/NetworkIO.hpp"

#include "engine/client/connections/IConnection.hpp"
#include "engine/client/connections/RecordCache.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/rates/IRateLimiter.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

namespace Kelvane::Client::Connections {

namespace {

struct Transfer {
    bool send = false;
    bool partial = false; // done after the first read that brings anything
    std::shared_ptr<IConnection> connection;
    std::uint8_t* data = nullptr; // for sends, the bytes are only read
    std::size_t count = 0;
    std::size_t done = 0;
    std::size_t inFlight = 0;
    std::shared_ptr<IRateLimiter> limiter;
    std::shared_ptr<ConnectionMonitor> monitors[2];
    TransferType type = TransferType::Protocol;
    NetworkIO::IOCompletedCallback callback;
};

void Invoke(const NetworkIO::IOCompletedCallback& callback, bool succeeded, int transferred) noexcept {
    if (!callback)
        return;
    try {
        callback(succeeded, transferred);
    } catch (...) {
        Platform::LogCurrentFailure("NetworkIO transfer callback exception: ");
    }
}

RecordCache<Transfer>& Cache() {
    // Leaked on purpose: transfers may still finish on the I/O pool while
    // static objects are destroyed at exit.
    static auto* cache = new RecordCache<Transfer>();
    return *cache;
}

// The transfers the limiters refused, and the timer that retries them.
class Queues {
public:
    Queues() : timer_(Platform::IoPool::Instance().Context()) {}

    void Add(Transfer* transfer) {
        std::lock_guard lock(mutex_);
        (transfer->send ? sends_ : receives_).push_back(transfer);
        if (!armed_) {
            armed_ = true;
            Arm();
        }
    }

    // Takes what is queued now; later additions wait for the next drain.
    void TakeAll(std::vector<Transfer*>& sends, std::vector<Transfer*>& receives) {
        std::lock_guard lock(mutex_);
        sends.swap(sends_);
        receives.swap(receives_);
    }

    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return sends_.size() + receives_.size();
    }

private:
    // Called with mutex_ held: the timer is touched only under it.
    void Arm() {
        timer_.expires_after(NetworkIO::QueueInterval);
        timer_.async_wait([this](const asio::error_code& error) {
            if (error)
                return;
            NetworkIO::ProcessQueues();
            std::lock_guard lock(mutex_);
            if (sends_.empty() && receives_.empty())
                armed_ = false;
            else
                Arm();
        });
    }

    std::mutex mutex_;
    std::vector<Transfer*> sends_;
    std::vector<Transfer*> receives_;
    bool armed_ = false;
    asio::steady_timer timer_;
};

Queues& TheQueues() {
    static auto* queues = new Queues(); // leaked for the same reason as the cache
    return *queues;
}

std::atomic<int> halfOpens{0};

// A connection call that completes inside Begin (bytes read ahead) is handed
// back to the loop in Pump through this slot instead of recursing, so a long
// transfer served from memory runs in a loop, not down the stack.
struct InlineSlot {
    Transfer* transfer = nullptr;
    std::shared_ptr<AsyncResult> result;
};
thread_local InlineSlot* inlineSlot = nullptr;

void Finish(Transfer* transfer, bool succeeded) noexcept {
    auto callback = std::move(transfer->callback);
    const int count = succeeded ? static_cast<int>(transfer->partial ? transfer->done : transfer->count) : 0;
    transfer->callback = nullptr;
    transfer->connection.reset();
    transfer->limiter.reset();
    transfer->monitors[0].reset();
    transfer->monitors[1].reset();
    transfer->data = nullptr;
    Cache().Give(transfer);
    Invoke(callback, succeeded, count);
}

// Whether the limiter lets the next call go, and how many bytes it may move.
bool Permit(Transfer& transfer, std::size_t& chunk) {
    const std::size_t remaining = transfer.count - transfer.done;
    IRateLimiter* limiter = transfer.limiter.get();
    if (limiter == nullptr || limiter->Unlimited()) {
        chunk = remaining;
        return true;
    }
    const std::size_t chunkLength = NetworkIO::ChunkLength;
    const std::size_t all = (remaining + chunkLength - 1) / chunkLength;
    // The whole range when the budget has it (a gate such as the disk
    // writer's limiter passes any amount), else a few chunks, else one.
    if (all > NetworkIO::MaxChunksPerCall &&
        all <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
        limiter->TryProcess(static_cast<int>(all))) {
        chunk = remaining;
        return true;
    }
    const auto wanted = static_cast<int>(std::min<std::size_t>(all, NetworkIO::MaxChunksPerCall));
    if (wanted > 1 && limiter->TryProcess(wanted)) {
        chunk = std::min(remaining, static_cast<std::size_t>(wanted) * chunkLength);
        return true;
    }
    if (limiter->TryProcess(1)) {
        chunk = std::min(remaining, chunkLength);
        return true;
    }
    return false;
}

void OnCompleted(const std::shared_ptr<AsyncResult>& result);

// Takes the outcome of one call; true when the transfer goes on.
bool Advance(Transfer* transfer, const std::shared_ptr<AsyncResult>& result) noexcept {
    int moved = 0;
    try {
        moved =
            transfer->send ? transfer->connection->EndSend(result) : transfer->connection->EndReceive(result);
    } catch (...) {
        moved = 0;
    }
    // Zero is the peer closing; more than was asked is a broken transport.
    if (moved <= 0 || static_cast<std::size_t>(moved) > transfer->inFlight) {
        Finish(transfer, false);
        return false;
    }
    for (auto& monitor : transfer->monitors) {
        if (!monitor)
            continue;
        if (transfer->send)
            monitor->BytesSent(moved, transfer->type);
        else
            monitor->BytesReceived(moved, transfer->type);
    }
    transfer->done += static_cast<std::size_t>(moved);
    if (transfer->done == transfer->count || transfer->partial) {
        Finish(transfer, true);
        return false;
    }
    return true;
}

void Pump(Transfer* transfer) noexcept {
    for (;;) {
        std::size_t chunk = 0;
        try {
            if (!Permit(*transfer, chunk)) {
                TheQueues().Add(transfer);
                return;
            }
        } catch (...) {
            Finish(transfer, false);
            return;
        }
        transfer->inFlight = chunk;
        InlineSlot slot{transfer, nullptr};
        InlineSlot* outer = inlineSlot;
        inlineSlot = &slot;
        try {
            auto& connection = *transfer->connection;
            // A plain function and a raw pointer: neither allocates.
            if (transfer->send)
                connection.BeginSend(std::span<const std::uint8_t>(transfer->data + transfer->done, chunk),
                                     &OnCompleted, transfer);
            else
                connection.BeginReceive(std::span<std::uint8_t>(transfer->data + transfer->done, chunk),
                                        &OnCompleted, transfer);
        } catch (...) {
            inlineSlot = outer;
            Finish(transfer, false);
            return;
        }
        inlineSlot = outer;
        if (!slot.result)
            return; // completes later, on the I/O pool
        if (!Advance(transfer, slot.result))
            return;
    }
}

void OnCompleted(const std::shared_ptr<AsyncResult>& result) {
    auto* transfer = std::any_cast<Transfer*>(result->AsyncState());
    if (inlineSlot != nullptr && inlineSlot->transfer == transfer && !inlineSlot->result) {
        inlineSlot->result = result;
        return;
    }
    if (Advance(transfer, result))
        Pump(transfer);
}

void Start(bool send, const std::shared_ptr<IConnection>& connection, std::uint8_t* data, std::size_t count,
           const std::shared_ptr<IRateLimiter>& rateLimiter,
           const std::shared_ptr<ConnectionMonitor>& peerMonitor,
           const std::shared_ptr<ConnectionMonitor>& managerMonitor, NetworkIO::IOCompletedCallback callback,
           std::optional<TransferType> countAs, bool partial = false) {
    if (!connection || count == 0 || data == nullptr) {
        // Nothing to move, or nothing to move it over: a failure, reported
        // like every other one (and a zero-byte transfer is no transfer).
        Invoke(callback, false, 0);
        return;
    }
    Transfer* transfer = Cache().Take();
    transfer->send = send;
    transfer->partial = partial;
    transfer->connection = connection;
    transfer->data = data;
    transfer->count = count;
    transfer->done = 0;
    transfer->inFlight = 0;
    transfer->limiter = rateLimiter;
    transfer->monitors[0] = peerMonitor;
    transfer->monitors[1] = managerMonitor;
    transfer->type = countAs.value_or(count < static_cast<std::size_t>(NetworkIO::DataTransferThreshold)
                                          ? TransferType::Protocol
                                          : TransferType::Data);
    transfer->callback = std::move(callback);
    Pump(transfer);
}

struct ConnectState {
    explicit ConnectState(const std::shared_ptr<IConnection>& connection,
                          NetworkIO::IOCompletedCallback callback)
        : connection(connection), callback(std::move(callback)),
          timer(Platform::IoPool::Instance().Context()) {}

    std::shared_ptr<IConnection> connection;
    NetworkIO::IOCompletedCallback callback;
    asio::steady_timer timer;
    std::mutex mutex; // the timer: armed before the connect starts, cancelled by its end
    std::atomic<bool> finished{false};
};

void InvokeConnect(const NetworkIO::IOCompletedCallback& callback, bool succeeded) noexcept {
    if (!callback)
        return;
    try {
        callback(succeeded, 0);
    } catch (...) {
        Platform::LogCurrentFailure("NetworkIO connect callback exception: ");
    }
}

void OnConnected(const std::shared_ptr<ConnectState>& state,
                 const std::shared_ptr<AsyncResult>& result) noexcept {
    if (state->finished.exchange(true))
        return;
    std::shared_ptr<IConnection> connection;
    {
        std::lock_guard lock(state->mutex);
        state->timer.cancel();
        connection = std::move(state->connection);
    }
    halfOpens.fetch_sub(1);
    bool succeeded = connection != nullptr;
    try {
        if (connection)
            connection->EndConnect(result);
    } catch (...) {
        succeeded = false;
    }
    auto callback = std::move(state->callback);
    InvokeConnect(callback, succeeded);
}

} // namespace

void NetworkIO::EnqueueReceive(const std::shared_ptr<IConnection>& connection, std::span<std::uint8_t> buffer,
                               const std::shared_ptr<IRateLimiter>& rateLimiter,
                               const std::shared_ptr<ConnectionMonitor>& peerMonitor,
                               const std::shared_ptr<ConnectionMonitor>& managerMonitor,
                               IOCompletedCallback callback, std::optional<TransferType> countAs) {
    Start(false, connection, buffer.data(), buffer.size(), rateLimiter, peerMonitor, managerMonitor,
          std::move(callback), countAs);
}

void NetworkIO::EnqueueReceiveSome(const std::shared_ptr<IConnection>& connection,
                                   std::span<std::uint8_t> buffer,
                                   const std::shared_ptr<IRateLimiter>& rateLimiter,
                                   IOCompletedCallback callback) {
    Start(false, connection, buffer.data(), buffer.size(), rateLimiter, nullptr, nullptr, std::move(callback),
          std::nullopt, true);
}

void NetworkIO::EnqueueSend(const std::shared_ptr<IConnection>& connection,
                            std::span<const std::uint8_t> buffer,
                            const std::shared_ptr<IRateLimiter>& rateLimiter,
                            const std::shared_ptr<ConnectionMonitor>& peerMonitor,
                            const std::shared_ptr<ConnectionMonitor>& managerMonitor,
                            IOCompletedCallback callback, std::optional<TransferType> countAs) {
    // The record keeps a mutable pointer for both directions; a send only reads.
    Start(true, connection, const_cast<std::uint8_t*>(buffer.data()), buffer.size(), rateLimiter, peerMonitor,
          managerMonitor, std::move(callback), countAs);
}

void NetworkIO::EnqueueConnect(const std::shared_ptr<IConnection>& connection, IOCompletedCallback callback,
                               std::chrono::steady_clock::duration timeout) {
    auto& pool = Platform::IoPool::Instance();
    if (!connection) {
        asio::post(pool.Context(), [callback = std::move(callback)] { InvokeConnect(callback, false); });
        return;
    }
    auto state = std::make_shared<ConnectState>(connection, std::move(callback));
    {
        // Armed first, so the connect's end always finds a timer to cancel.
        std::lock_guard lock(state->mutex);
        state->timer.expires_after(timeout);
        state->timer.async_wait([weak = std::weak_ptr<ConnectState>(state)](const asio::error_code& error) {
            if (error)
                return;
            auto expired = weak.lock();
            if (!expired)
                return;
            std::shared_ptr<IConnection> pending;
            {
                std::lock_guard lock(expired->mutex);
                if (!expired->finished.load())
                    pending = expired->connection;
            }
            // Disposing fails the pending connect, whose end reports it.
            if (pending)
                pending->Dispose();
        });
    }
    halfOpens.fetch_add(1);
    try {
        connection->BeginConnect(
            [state](const std::shared_ptr<AsyncResult>& result) { OnConnected(state, result); }, std::any());
    } catch (...) {
        if (!state->finished.exchange(true)) {
            halfOpens.fetch_sub(1);
            {
                std::lock_guard lock(state->mutex);
                state->timer.cancel();
            }
            {
                std::lock_guard lock(state->mutex);
                state->connection.reset();
            }
            asio::post(pool.Context(), [state] { InvokeConnect(std::move(state->callback), false); });
        }
    }
}

int NetworkIO::HalfOpens() {
    return halfOpens.load();
}

std::size_t NetworkIO::QueuedTransfers() {
    return TheQueues().Count();
}

void NetworkIO::ProcessQueues() {
    std::vector<Transfer*> sends;
    std::vector<Transfer*> receives;
    TheQueues().TakeAll(sends, receives);
    for (Transfer* transfer : sends)
        Pump(transfer);
    for (Transfer* transfer : receives)
        Pump(transfer);
}

} // namespace Kelvane::Client::Connections
