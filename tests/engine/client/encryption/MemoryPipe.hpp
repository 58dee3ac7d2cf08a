// In-memory byte pipes for the encryption handshake tests. One
// single-threaded loop runs every completion, so a test drives both sides of
// a handshake deterministically and nothing completes inside the call that
// started it. A test can also play one side by hand, reading and writing a
// channel directly.
#pragma once

#include "engine/client/connections/IConnection.hpp"
#include "engine/client/encryption/IHandshakeTransport.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace HandshakeTesting {

using Kelvane::Client::Connections::AsyncResult;
using Kelvane::Client::Encryption::IHandshakeTransport;

// A first-in, first-out queue of work. The mutex covers the queue alone and is released before
// work runs, so work may post more work without locking itself out.
class Loop {
public:
    // Any thread may post (a connection may be disposed from another one).
    void Post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        posted_.notify_all();
    }

    // Runs until nothing is queued.
    void Run() {
        // Next returns an empty function once the queue is drained, which ends the loop. Work
        // posted by work counts as well, so this returns only when both sides are waiting or
        // finished.
        for (int steps = 0; auto work = Next(); ++steps) {
            // Two sides that keep answering each other would otherwise hang the test; the
            // assertion fails it and returns.
            ASSERT_LT(steps, 1000000) << "the handshake does not settle";
            work();
        }
    }

    // Runs work as it comes until done() holds or the time is up.
    bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // The wait ends early when another thread posts. At the deadline done() is asked
                // once more, because it may have become true without any work passing through this
                // queue.
                if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); }))
                    return done();
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
        return true;
    }

private:
    std::function<void()> Next() {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return nullptr;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        return work;
    }

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
};

// Bytes flowing one way, with at most one receive waiting on them.
class Channel {
public:
    using Done = std::function<void(bool succeeded, std::size_t count)>;

    // The channel keeps a reference to the loop, so the loop has to outlive it. Fixtures therefore
    // declare the loop first.
    explicit Channel(Loop& loop) : loop_(loop) {}

    // After Close the bytes are dropped and not counted. An empty write to an open channel does
    // count in Writes.
    void Write(std::span<const std::uint8_t> bytes) {
        if (closed_)
            return;
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        ++writes_;
        Pump();
    }
    // Bytes already written stay and can still be received; the Pump call is there to end a
    // receive that now has nothing left to wait for.
    void Close() {
        closed_ = true;
        Pump();
    }
    bool Closed() const { return closed_; }

    // exact: wait for buffer.size() bytes; otherwise take what is there, up to
    // maxChunk bytes, as a socket does.
    void Receive(std::span<std::uint8_t> buffer, bool exact, std::size_t maxChunk, Done done) {
        // The span is stored, not copied, and may be filled by a later Write, so the caller's
        // buffer has to stay valid until done runs.
        buffer_ = buffer;
        exact_ = exact;
        maxChunk_ = maxChunk;
        done_ = std::move(done);
        Pump();
    }

    std::size_t Available() const { return bytes_.size(); }
    std::size_t Writes() const { return writes_; }
    std::vector<std::uint8_t> Take(std::size_t count) {
        // Asking for too much fails the test, and the clamp below then keeps the copy within
        // bounds so the test can go on to report more.
        EXPECT_LE(count, bytes_.size());
        count = std::min(count, bytes_.size());
        std::vector<std::uint8_t> out(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
        return out;
    }
    std::vector<std::uint8_t> TakeAll() { return Take(bytes_.size()); }

private:
    // Called after every change that could satisfy a receive: new bytes, a close, or a new
    // request. An exact receive of 96 bytes with 50 present keeps waiting; if the channel closes,
    // it completes with a count of 0 and the 50 bytes remain in the channel.
    void Pump() {
        if (!done_)
            return;
        std::size_t count = 0;
        if (exact_ && bytes_.size() >= buffer_.size())
            count = buffer_.size();
        else if (!exact_ && !bytes_.empty())
            count = std::min({buffer_.size(), bytes_.size(), maxChunk_});
        else if (!closed_)
            return;
        std::copy_n(bytes_.begin(), count, buffer_.begin());
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
        auto done = std::move(done_);
        // The slot is emptied before the completion is posted, since a moved-from function has no
        // guaranteed state and the completion will often start the next receive.
        done_ = nullptr;
        // A count of 0 normally means the stream ended, but an exact receive into an empty buffer
        // asks for nothing and has succeeded.
        const bool succeeded = count > 0 || buffer_.empty();
        loop_.Post([done, succeeded, count] { done(succeeded, count); });
    }

    Loop& loop_;
    std::deque<std::uint8_t> bytes_;
    bool closed_ = false;
    std::size_t writes_ = 0;
    std::span<std::uint8_t> buffer_;
    bool exact_ = true;
    std::size_t maxChunk_ = 0;
    Done done_;
};

// A handshake transport over two channels.
class PipeEnd : public IHandshakeTransport {
public:
    PipeEnd(Loop& loop, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
        : loop_(loop), in_(std::move(in)), out_(std::move(out)) {}

    // Handshake reads are all or nothing, so the completion is told just whether the whole buffer
    // was filled.
    void Receive(std::span<std::uint8_t> buffer, Completion done) override {
        in_->Receive(buffer, true, buffer.size(), [done](bool succeeded, std::size_t) { done(succeeded); });
    }
    void Send(std::vector<std::uint8_t> bytes, Completion done) override {
        // Taken before the write, so the completion reports the state at the time of sending even
        // if the channel closes before the loop reaches it.
        const bool open = !out_->Closed();
        out_->Write(bytes);
        loop_.Post([done, open] { done(open); });
    }

private:
    Loop& loop_;
    std::shared_ptr<Channel> in_;
    std::shared_ptr<Channel> out_;
};

// A peer connection over two channels that, like a socket, moves at most
// maxChunk bytes per call.
class MemoryConnection : public Kelvane::Client::Connections::IConnection {
public:
    MemoryConnection(Loop& loop, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
                     std::size_t maxChunk, bool incoming = true)
        : loop_(loop), in_(std::move(in)), out_(std::move(out)), maxChunk_(maxChunk), incoming_(incoming) {}

    std::vector<std::uint8_t> AddressBytes() const override { return {127, 0, 0, 1}; }
    bool CanReconnect() const override { return false; }
    bool IsIncoming() const override { return incoming_; }
    std::optional<Kelvane::Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback, std::any) override {
        throw Kelvane::Platform::NotSupportedException("connected already");
    }
    void EndConnect(const std::shared_ptr<AsyncResult>&) override {}

    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer, AsyncResult::Callback callback,
                                              std::any state) override {
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        // The end of the stream is no error here: the result completes normally with a count of 0,
        // as with a socket.
        in_->Receive(buffer, false, maxChunk_, [result](bool, std::size_t count) {
            // The count is stored first because Complete may run the callback, which may call
            // EndReceive straight away.
            result->count = static_cast<int>(count);
            result->Complete(nullptr);
        });
        return result;
    }
    int EndReceive(const std::shared_ptr<AsyncResult>& result) override { return End(result); }

    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                           AsyncResult::Callback callback, std::any state) override {
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        // Takes what one call may move and leaves the rest to the caller, who has to send again
        // from there. With maxChunk 7, 20 bytes need three calls of 7, 7 and 6; a closed channel
        // takes 0.
        const std::size_t count = out_->Closed() ? 0 : std::min(buffer.size(), maxChunk_);
        out_->Write(buffer.first(count));
        ++sends_;
        loop_.Post([result, count] {
            result->count = static_cast<int>(count);
            result->Complete(nullptr);
        });
        return result;
    }
    int EndSend(const std::shared_ptr<AsyncResult>& result) override { return End(result); }

    const std::optional<Kelvane::Platform::Uri>& Uri() const override { return uri_; }
    // Both directions are closed, so a receive waiting on either side completes instead of
    // hanging.
    void Dispose() override {
        disposed_ = true;
        in_->Close();
        out_->Close();
    }
    bool Disposed() const { return disposed_; }

    std::size_t Sends() const { return sends_; }

private:
    struct CountResult : AsyncResult {
        using AsyncResult::AsyncResult;
        int count = 0;
    };
    // Rethrows a stored failure before looking at the count. The cast is unchecked, so the result
    // has to be one that this class's BeginReceive or BeginSend returned.
    static int End(const std::shared_ptr<AsyncResult>& result) {
        result->WaitAndRethrow();
        return std::static_pointer_cast<CountResult>(result)->count;
    }

    Loop& loop_;
    std::shared_ptr<Channel> in_;
    std::shared_ptr<Channel> out_;
    std::size_t maxChunk_;
    bool incoming_;
    std::atomic<bool> disposed_{false};
    std::size_t sends_ = 0;
    std::optional<Kelvane::Platform::Uri> uri_;
};

} // namespace HandshakeTesting
