// The encryption step of every new peer connection, before the BitTorrent
// handshake. For a connection we opened it decides from the allowed methods
// and the preference for encryption whether to stay plain or run
// MseInitiator; for one a peer opened it reads the first 68 bytes and tells a
// plain handshake from the start of an encrypted one, which MseResponder then
// answers. The step ends once: with a pair of ciphers and the plaintext that
// came inside it, or with a failure; a peer that stalls it has its
// connection disposed after HandshakeTimeout.
//
// Begin may be called on any thread; the callback runs on the thread that
// ends the step (an I/O thread, or the caller's when it ends at once), so
// callers post it to the engine loop and call End there.
#pragma once

#include "engine/client/connections/AsyncResult.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/encryption/EncryptorAsyncResult.hpp"
#include "engine/common/InfoHash.hpp"

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Kelvane::Client {
class EngineSettings;
class PeerId;
} // namespace Kelvane::Client

namespace Kelvane::Client::Encryption {

class EncryptorFactory {
public:
    static constexpr std::chrono::seconds HandshakeTimeout{10};
    // The first bytes read from an incoming peer: the size of a plain handshake.
    static constexpr std::size_t HandshakeLength = 68;

    // One step, described without a PeerId.
    struct Check {
        std::shared_ptr<Connections::IConnection> Connection;
        // The methods both we and the peer's record allow.
        EncryptionTypes AllowedEncryption = EncryptionTypes::All;
        bool PreferEncryption = false;
        // Outgoing: the torrent we ask the peer for (SKEY).
        Common::InfoHash InfoHash;
        // Incoming: read before deciding; at most the 96 bytes of a public key,
        // so that all of them belong to whichever handshake follows.
        std::size_t BytesToReceive = 0;
        // Incoming: the torrents the peer may ask for.
        std::vector<Common::InfoHash> InfoHashes;
        std::chrono::steady_clock::duration Timeout = HandshakeTimeout;
    };

    // The step for a peer: its connection, the methods that both
    // settings.AllowedEncryption and the peer's record allow, the engine's
    // PreferEncryption, and for an outgoing peer its torrent's info hash.
    static std::shared_ptr<Connections::AsyncResult>
    BeginCheckEncryption(const std::shared_ptr<PeerId>& id, const EngineSettings& settings,
                         int bytesToReceive, Connections::AsyncResult::Callback callback, std::any state,
                         std::vector<Common::InfoHash> infoHashes = {});
    static std::shared_ptr<EncryptorAsyncResult>
    BeginCheckEncryption(Check check, Connections::AsyncResult::Callback callback, std::any state);

    // Waits for the step, rethrows its failure, installs its ciphers on the
    // peer (when it was started for one) and returns the initial data. When a
    // peer's initial payload held more than its handshake, the rest has been
    // put back in front of the stream: the peer's Connection and Decryptor are
    // then a ReplayConnection and a ReplayDecryption.
    static std::vector<std::uint8_t>
    EndCheckEncryption(const std::shared_ptr<Connections::AsyncResult>& result);

    // Whether the first bytes of an incoming connection open a plain handshake.
    static bool IsPlainHandshake(std::span<const std::uint8_t> bytes);

    EncryptorFactory() = delete;

private:
    static std::shared_ptr<EncryptorAsyncResult> Start(Check check,
                                                       std::shared_ptr<EncryptorAsyncResult> result);
};

} // namespace Kelvane::Client::Encryption
