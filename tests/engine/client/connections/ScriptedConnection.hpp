// A peer connection in memory for the network I/O and framing tests: it hands
// out a scripted inbound byte stream in pieces of chosen sizes (one size per
// receive call, cycling), keeps what is sent, and completes either at once
// (like bytes already read ahead) or later on the I/O pool (like a socket).
// It records the size of every call so a test can see how a transfer was cut.
#pragma once

#include "engine/client/connections/IConnection.hpp"
#include "engine/client/rates/IRateLimiter.hpp"
#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace ConnectionTesting {

using Kelvane::Client::Connections::AsyncResult;

// Adds the byte count that a finished send or receive hands back; callback, state and waiting come
// from the base.
class CountResult : public AsyncResult {
public:
    using AsyncResult::AsyncResult;
    // Written before Complete is called, so code woken by the completion reads the final value.
    int count = 0;
};

// Bytes move inside the Begin call, under mutex_; the completion merely reports the count. A
// receive buffer is therefore already filled when its result completes, in both completion modes.
class ScriptedConnection : public Kelvane::Client::Connections::IConnection {
public:
    // Inline calls Complete before Begin has returned, so a caller has to cope with a completion
    // that arrives before it holds the result. Posted hands that call to the I/O pool.
    enum class Completion { Inline, Posted };

    // With no pieces each call may move all it asks for; with no inbound bytes each receive
    // completes with 0.
    explicit ScriptedConnection(std::vector<std::uint8_t> inbound = {}, std::vector<std::size_t> pieces = {},
                                Completion completion = Completion::Posted)
        : inbound_(std::move(inbound)), pieces_(std::move(pieces)), completion_(completion) {}

    std::vector<std::uint8_t> AddressBytes() const override { return {127, 0, 0, 1}; }
    bool CanReconnect() const override { return true; }
    bool IsIncoming() const override { return false; }
    std::optional<Kelvane::Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }

    // Completes only when Dispose is called (then as a failure), or at once
    // when connectSucceeds is set.
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback callback, std::any state) override {
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        if (connectSucceeds) {
            Finish(result, 0, nullptr);
        } else {
            std::lock_guard lock(mutex_);
            pendingConnect_ = result;
        }
        return result;
    }
    void EndConnect(const std::shared_ptr<AsyncResult>& result) override { result->WaitAndRethrow(); }

    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer, AsyncResult::Callback callback,
                                              std::any state) override {
        // Thrown from Begin itself, before the call is recorded or a result exists, so no
        // completion follows.
        if (failBegin)
            throw Kelvane::Platform::ObjectDisposedException("Socket");
        std::size_t count;
        {
            // The lock ends before Finish: an inline callback may start the next receive on this
            // same thread, and mutex_ can't be locked twice.
            std::lock_guard lock(mutex_);
            receiveCalls.push_back(buffer.size());
            // The position in the list is shared with BeginSend. With pieces {3, 5}, a receive may
            // get 3 bytes, a send after it 5, and the next call 3 again.
            std::size_t piece = pieces_.empty() ? buffer.size() : pieces_[pieceIndex_++ % pieces_.size()];
            // The smallest of room, piece and bytes left. With 10 inbound bytes, 8 already read, a
            // 16-byte buffer and a piece of 5, the count is 2; once the script is used up it is 0,
            // like a socket at the end of its stream.
            count = std::min({buffer.size(), piece, inbound_.size() - readPosition_});
            // An empty span or vector may have a null data pointer, which memcpy must not get even
            // for zero bytes.
            if (count > 0)
                std::memcpy(buffer.data(), inbound_.data() + readPosition_, count);
            readPosition_ += count;
        }
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        Finish(result, static_cast<int>(count), nullptr);
        return result;
    }
    // Throws the operation's error before the count is read. The cast relies on the result coming
    // from this class's own Begin calls.
    int EndReceive(const std::shared_ptr<AsyncResult>& result) override {
        result->WaitAndRethrow();
        return std::static_pointer_cast<CountResult>(result)->count;
    }

    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                           AsyncResult::Callback callback, std::any state) override {
        if (failBegin)
            throw Kelvane::Platform::ObjectDisposedException("Socket");
        std::size_t count;
        {
            std::lock_guard lock(mutex_);
            sendCalls.push_back(buffer.size());
            std::size_t piece = pieces_.empty() ? buffer.size() : pieces_[pieceIndex_++ % pieces_.size()];
            // A short count means the rest was not taken: outbound gets just these bytes, and the
            // caller has to send the remainder again.
            count = std::min(buffer.size(), piece);
            outbound.insert(outbound.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(count));
        }
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        Finish(result, static_cast<int>(count), nullptr);
        return result;
    }
    int EndSend(const std::shared_ptr<AsyncResult>& result) override { return EndReceive(result); }

    const std::optional<Kelvane::Platform::Uri>& Uri() const override { return uri_; }

    // Moving the pending connect out leaves null behind, so a second Dispose finds nothing to
    // complete. Finish runs after the lock is released because an inline callback may call back
    // into this object.
    void Dispose() override {
        std::shared_ptr<CountResult> connect;
        {
            std::lock_guard lock(mutex_);
            disposed = true;
            connect = std::move(pendingConnect_);
        }
        if (connect)
            Finish(connect, 0, std::make_exception_ptr(Kelvane::Platform::ObjectDisposedException("Socket")));
    }

    // A copy made under the lock, since a transfer running on a pool thread may still be adding
    // entries.
    std::vector<std::size_t> ReceiveCalls() {
        std::lock_guard lock(mutex_);
        return receiveCalls;
    }
    std::vector<std::size_t> SendCalls() {
        std::lock_guard lock(mutex_);
        return sendCalls;
    }
    std::vector<std::uint8_t> Outbound() {
        std::lock_guard lock(mutex_);
        return outbound;
    }

    // A plain flag read without the lock, as is connectSucceeds; set both before other threads use
    // the connection.
    bool failBegin = false;
    bool connectSucceeds = false;
    std::atomic<bool> disposed{false};

private:
    // The count is stored before either path completes the result. The posted handler holds the
    // result and not the connection, so it needs nothing from this object when it runs.
    void Finish(const std::shared_ptr<CountResult>& result, int count, std::exception_ptr error) {
        result->count = count;
        if (completion_ == Completion::Inline)
            result->Complete(error);
        else
            asio::post(Kelvane::Platform::IoPool::Instance().Context(),
                       [result, error] { result->Complete(error); });
    }

    std::mutex mutex_;
    std::vector<std::uint8_t> inbound_;
    std::size_t readPosition_ = 0;
    std::vector<std::size_t> pieces_;
    std::size_t pieceIndex_ = 0;
    Completion completion_;
    std::optional<Kelvane::Platform::Uri> uri_;
    std::shared_ptr<CountResult> pendingConnect_;
    std::vector<std::size_t> receiveCalls;
    std::vector<std::size_t> sendCalls;
    std::vector<std::uint8_t> outbound;
};

// A limiter whose answers the test sets; it records every amount asked.
class ScriptedLimiter : public Kelvane::Client::IRateLimiter {
public:
    // Makes the limiter count as a real limit, so that callers have a reason to ask TryProcess.
    bool Unlimited() const override { return false; }
    bool TryProcess(int amount) override {
        std::lock_guard lock(mutex_);
        // Refused amounts are recorded as well as granted ones.
        asked.push_back(amount);
        // Each request is judged alone and nothing is used up: with maxGrant at 100, two requests
        // for 100 both pass and one for 101 is refused.
        return amount <= maxGrant.load();
    }
    void UpdateChunks(int, int) override {}
    std::vector<int> Asked() {
        std::lock_guard lock(mutex_);
        return asked;
    }

    // The largest amount granted at once: 0 refuses every request.
    std::atomic<int> maxGrant{1 << 30};

private:
    std::mutex mutex_;
    std::vector<int> asked;
};

// The outcome of one operation, waited for with a bound. A handle: callbacks
// capture it by value, so a late callback never touches a finished test's stack.
template <typename T> class Outcome {
public:
    // Keeps the first value and counts later calls, because a promise can be set just once and
    // would throw on the second. ExtraCalls thus shows a callback that ran more than once.
    void Set(T value) const {
        bool first;
        {
            std::lock_guard lock(state_->mutex);
            first = !state_->done;
            state_->done = true;
            if (!first)
                ++state_->extraCalls;
        }
        if (first)
            state_->promise.set_value(std::move(value));
    }
    // Returns false on a timeout; a limit of zero polls without blocking.
    bool Wait(std::chrono::seconds limit = std::chrono::seconds(10)) const {
        return state_->future.wait_for(limit) == std::future_status::ready;
    }
    // Blocks without a bound until a value is set, so Wait normally comes first. The shared future
    // allows repeated calls.
    T Get() const { return state_->future.get(); }
    int ExtraCalls() const {
        std::lock_guard lock(state_->mutex);
        return state_->extraCalls;
    }

private:
    struct State {
        std::mutex mutex;
        bool done = false;
        int extraCalls = 0;
        std::promise<T> promise;
        // Built from promise, which therefore has to be declared above it.
        std::shared_future<T> future = promise.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace ConnectionTesting
