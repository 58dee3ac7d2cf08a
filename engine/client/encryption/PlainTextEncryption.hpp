// The cipher of a plain connection: bytes pass unchanged in both directions.
// Every peer starts with one per direction.
#pragma once

#include "engine/client/encryption/IEncryption.hpp"

namespace Kelvane::Client::Encryption {

class PlainTextEncryption : public IEncryption {
public:
    using IEncryption::Decrypt;
    using IEncryption::Encrypt;
    void Decrypt(std::span<std::uint8_t>) override {}
    void Encrypt(std::span<std::uint8_t>) override {}
};

} // namespace Kelvane::Client::Encryption
