// The face of an encryption handshake to the code that sets up a peer: start
// it over the peer's connection, wait for its end, then read the pair of
// ciphers it chose and any bytes of the BitTorrent stream that came inside it.
// MseInitiator and MseResponder are the two implementations.
#pragma once

#include "engine/client/connections/AsyncResult.hpp"
#include "engine/client/encryption/IEncryption.hpp"

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Kelvane::Client::Connections {
class IConnection;
}

namespace Kelvane::Client::Encryption {

class IEncryptor {
public:
    virtual ~IEncryptor() = default;

    // The remote side's initial payload: plaintext bytes of the BitTorrent
    // stream that arrived inside the handshake (empty when there were none).
    virtual const std::vector<std::uint8_t>& InitialData() const = 0;

    // Starts the handshake; the callback runs once, when it has ended.
    virtual std::shared_ptr<Connections::AsyncResult>
    BeginHandshake(std::shared_ptr<Connections::IConnection> socket,
                   Connections::AsyncResult::Callback callback, std::any state) = 0;
    // The same when initialBytes were already read from the connection: they
    // are consumed first, as if they had been read inside the handshake.
    virtual std::shared_ptr<Connections::AsyncResult>
    BeginHandshake(std::shared_ptr<Connections::IConnection> socket,
                   std::span<const std::uint8_t> initialBytes, Connections::AsyncResult::Callback callback,
                   std::any state) = 0;
    // Waits for the end and rethrows the handshake's failure.
    virtual void EndHandshake(const std::shared_ptr<Connections::AsyncResult>& result) = 0;

    // The ciphers for the stream after the handshake; null until it succeeded.
    virtual std::shared_ptr<IEncryption> Encryptor() const = 0;
    virtual std::shared_ptr<IEncryption> Decryptor() const = 0;
};

} // namespace Kelvane::Client::Encryption
