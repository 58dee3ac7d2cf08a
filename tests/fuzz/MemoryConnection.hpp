// An in-memory peer connection for the handshake targets: what the fuzzer's
// peer writes is read back in reads of at most a chunk (as a socket hands out
// what has arrived), what the engine sends is kept for the peer to read, and
// every completion runs from one queue that the target drains, so nothing
// completes inside the call that started it and nothing needs a thread.
#pragma once

#include "engine/client/connections/IConnection.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace Kelvane::Fuzz {

class MemoryConnection : public Client::Connections::IConnection {
public:
    using AsyncResult = Client::Connections::AsyncResult;

    MemoryConnection(bool incoming, std::size_t chunk)
        : incoming_(incoming), chunk_(std::max<std::size_t>(chunk, 1)) {}

    // The peer's side.
    void Write(std::span<const std::uint8_t> bytes) {
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        Pump();
    }
    void Close() {
        closed_ = true;
        Pump();
    }
    std::vector<std::uint8_t> TakeSent() { return std::exchange(sent_, {}); }

    // Runs completions until none is left; false if they do not settle.
    bool Run() {
        for (int steps = 0; !queue_.empty(); ++steps) {
            if (steps > 1000000)
                return false;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            work();
        }
        return true;
    }

    std::vector<std::uint8_t> AddressBytes() const override { return {127, 0, 0, 1}; }
    bool CanReconnect() const override { return false; }
    bool IsIncoming() const override { return incoming_; }
    std::optional<Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback, std::any) override {
        throw Platform::NotSupportedException("connected already");
    }
    void EndConnect(const std::shared_ptr<AsyncResult>&) override {}

    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer, AsyncResult::Callback callback,
                                              std::any state) override {
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        pending_ = result;
        pendingBuffer_ = buffer;
        Pump();
        return result;
    }
    int EndReceive(const std::shared_ptr<AsyncResult>& result) override { return End(result); }
    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                           AsyncResult::Callback callback, std::any state) override {
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        const std::size_t count = disposed_ ? 0 : std::min(buffer.size(), chunk_);
        sent_.insert(sent_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        queue_.push_back([result, count] {
            result->count = static_cast<int>(count);
            result->Complete(nullptr);
        });
        return result;
    }
    int EndSend(const std::shared_ptr<AsyncResult>& result) override { return End(result); }
    const std::optional<Platform::Uri>& Uri() const override { return uri_; }
    void Dispose() override {
        disposed_ = true;
        Close();
    }

private:
    struct CountResult : AsyncResult {
        using AsyncResult::AsyncResult;
        int count = 0;
    };
    static int End(const std::shared_ptr<AsyncResult>& result) {
        result->WaitAndRethrow();
        return std::static_pointer_cast<CountResult>(result)->count;
    }

    void Pump() {
        if (!pending_ || (inbound_.empty() && !closed_))
            return;
        const std::size_t count = std::min({pendingBuffer_.size(), inbound_.size(), chunk_});
        std::copy_n(inbound_.begin(), count, pendingBuffer_.begin());
        inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
        auto result = std::exchange(pending_, nullptr);
        queue_.push_back([result, count] {
            result->count = static_cast<int>(count);
            result->Complete(nullptr);
        });
    }

    bool incoming_;
    std::size_t chunk_;
    std::deque<std::uint8_t> inbound_;
    std::vector<std::uint8_t> sent_;
    bool closed_ = false;
    bool disposed_ = false;
    std::shared_ptr<CountResult> pending_;
    std::span<std::uint8_t> pendingBuffer_;
    std::deque<std::function<void()>> queue_;
    std::optional<Platform::Uri> uri_;
};

} // namespace Kelvane::Fuzz
