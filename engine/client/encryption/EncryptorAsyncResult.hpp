// The state of one peer's encryption step, from EncryptorFactory's Begin to
// its End: the first bytes read from an incoming peer, the handshake that
// runs (if any), and what the step produced: the pair of ciphers, the
// method, and the bytes of the BitTorrent stream that came inside it.
#pragma once

#include "engine/client/connections/AsyncResult.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/encryption/IEncryption.hpp"
#include "engine/client/encryption/IEncryptor.hpp"
#include "engine/common/InfoHash.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace Kelvane::Client {
class PeerId;
}
namespace Kelvane::Client::Connections {
class IConnection;
}

namespace Kelvane::Client::Encryption {

class EncryptorAsyncResult : public Connections::AsyncResult {
public:
    EncryptorAsyncResult(Callback callback, std::any state);

    // The torrents an incoming peer may ask for.
    std::vector<Common::InfoHash> InfoHashes;
    // The first bytes of an incoming connection.
    std::vector<std::uint8_t> Buffer;
    // Plaintext of the BitTorrent stream that arrived with or inside the
    // handshake: the plain 68-byte handshake, or the peer's initial payload.
    std::vector<std::uint8_t> InitialData;
    // The handshake while it runs; let go when the step ends.
    std::shared_ptr<IEncryptor> EncSocket;
    std::shared_ptr<Connections::IConnection> Connection;
    // The peer the ciphers are installed on, when the step was started for one.
    std::shared_ptr<Kelvane::Client::PeerId> Id;
    std::shared_ptr<IEncryption> Decryptor;
    std::shared_ptr<IEncryption> Encryptor;
    // PlainText, RC4Header or RC4Full: what the step settled on.
    EncryptionTypes SelectedEncryption = EncryptionTypes::PlainText;
};

} // namespace Kelvane::Client::Encryption
