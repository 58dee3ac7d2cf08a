// The handshake transport over a peer connection: bytes that were read from
// the connection before the handshake began are served first, then the
// connection is read and written until each request is whole. Reads never
// ask for more than the request, so no byte of the stream that follows the
// handshake is taken from the connection.
#pragma once

#include "engine/client/encryption/IHandshakeTransport.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Kelvane::Client::Connections {
class AsyncResult;
class IConnection;
} // namespace Kelvane::Client::Connections

namespace Kelvane::Client::Encryption {

class ConnectionTransport final : public IHandshakeTransport,
                                  public std::enable_shared_from_this<ConnectionTransport> {
public:
    // Make it with std::make_shared. A null connection is an argument-null error "socket".
    ConnectionTransport(std::shared_ptr<Connections::IConnection> connection,
                        std::span<const std::uint8_t> initialBytes = {});

    void Receive(std::span<std::uint8_t> buffer, Completion done) override;
    void Send(std::vector<std::uint8_t> bytes, Completion done) override;

private:
    void ReceiveMore(std::span<std::uint8_t> rest, Completion done) noexcept;
    void SendMore(std::shared_ptr<std::vector<std::uint8_t>> bytes, std::size_t offset,
                  Completion done) noexcept;
    std::size_t Transferred(const std::shared_ptr<Connections::AsyncResult>& result, std::size_t requested,
                            bool send) noexcept;

    std::shared_ptr<Connections::IConnection> connection_;
    std::vector<std::uint8_t> initial_;
    std::size_t initialOffset_ = 0;
};

} // namespace Kelvane::Client::Encryption
