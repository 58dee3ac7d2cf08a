/*
 * Starts each step's result with pass-through ciphers in both directions, so a step that ends
 * without an encrypted handshake already has a usable pair.
 */
#include "engine/client/encryption/EncryptorAsyncResult.hpp"

#include "engine/client/encryption/PlainTextEncryption.hpp"

#include <utility>

namespace Kelvane::Client::Encryption {

EncryptorAsyncResult::EncryptorAsyncResult(Callback callback, std::any state)
    : AsyncResult(std::move(callback), std::move(state)), Decryptor(std::make_shared<PlainTextEncryption>()),
      Encryptor(std::make_shared<PlainTextEncryption>()) {}

} // namespace Kelvane::Client::Encryption
