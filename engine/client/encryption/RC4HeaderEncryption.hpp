// Installed after an encryption handshake that chose header-only encryption:
// the handshake was enciphered, the stream that follows is plain, so bytes pass
// unchanged. A distinct type so that a peer's state shows what was negotiated.
#pragma once

#include "engine/client/encryption/IEncryption.hpp"

namespace Kelvane::Client::Encryption {

class RC4HeaderEncryption : public IEncryption {
public:
    using IEncryption::Decrypt;
    using IEncryption::Encrypt;
    void Decrypt(std::span<std::uint8_t>) override {}
    void Encrypt(std::span<std::uint8_t>) override {}
};

} // namespace Kelvane::Client::Encryption
