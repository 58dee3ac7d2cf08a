// The byte transport under an encryption handshake: receives of an exact
// length and sends of whole buffers, one at a time, each reporting once
// (possibly on another thread). Over a peer connection in the engine; the
// handshake logic needs nothing else, so tests can run it over a pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace Kelvane::Client::Encryption {

class IHandshakeTransport {
public:
    using Completion = std::function<void(bool succeeded)>;

    virtual ~IHandshakeTransport() = default;

    // Fills the whole buffer, which stays valid until done runs. A remote
    // side that closes first is a failure.
    virtual void Receive(std::span<std::uint8_t> buffer, Completion done) = 0;
    // Sends every byte; the transport keeps the bytes until done runs.
    virtual void Send(std::vector<std::uint8_t> bytes, Completion done) = 0;
};

} // namespace Kelvane::Client::Encryption
