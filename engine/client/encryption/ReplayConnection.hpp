// A peer connection that first hands out bytes of its stream that were read
// already, then reads the connection it wraps. An incoming peer may put more
// than its BitTorrent handshake into the encryption handshake's initial
// payload; what follows the handshake is put back in front of the stream
// this way, so the framing reads it like any other byte. Everything else is
// forwarded; Inner() is the real connection.
#pragma once

#include "engine/client/connections/IConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kelvane::Client::Encryption {

class ReplayConnection final : public Connections::IConnection {
public:
    // A null inner connection is an argument-null error "connection".
    ReplayConnection(std::shared_ptr<Connections::IConnection> connection,
                     std::vector<std::uint8_t> replayed);

    const std::shared_ptr<Connections::IConnection>& Inner() const { return inner_; }
    // Bytes not handed out yet.
    std::size_t Pending() const { return replayed_.size() - offset_; }

    std::vector<std::uint8_t> AddressBytes() const override { return inner_->AddressBytes(); }
    bool CanReconnect() const override { return inner_->CanReconnect(); }
    bool IsIncoming() const override { return inner_->IsIncoming(); }
    std::optional<Platform::IPEndPoint> EndPoint() const override { return inner_->EndPoint(); }
    std::shared_ptr<Connections::AsyncResult> BeginConnect(Connections::AsyncResult::Callback callback,
                                                           std::any state) override {
        return inner_->BeginConnect(std::move(callback), std::move(state));
    }
    void EndConnect(const std::shared_ptr<Connections::AsyncResult>& result) override {
        inner_->EndConnect(result);
    }
    // Served from the replayed bytes, completing at once, while there are any.
    std::shared_ptr<Connections::AsyncResult> BeginReceive(std::span<std::uint8_t> buffer,
                                                           Connections::AsyncResult::Callback callback,
                                                           std::any state) override;
    int EndReceive(const std::shared_ptr<Connections::AsyncResult>& result) override;
    std::shared_ptr<Connections::AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                                        Connections::AsyncResult::Callback callback,
                                                        std::any state) override {
        return inner_->BeginSend(buffer, std::move(callback), std::move(state));
    }
    int EndSend(const std::shared_ptr<Connections::AsyncResult>& result) override {
        return inner_->EndSend(result);
    }
    const std::optional<Platform::Uri>& Uri() const override { return inner_->Uri(); }
    void Dispose() override { inner_->Dispose(); }

private:
    class ReplayResult;

    std::shared_ptr<Connections::IConnection> inner_;
    std::vector<std::uint8_t> replayed_;
    std::size_t offset_ = 0; // one receive at a time, so no lock
};

} // namespace Kelvane::Client::Encryption
