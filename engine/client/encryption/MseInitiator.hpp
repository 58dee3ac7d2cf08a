// The dialling side of message stream encryption. After the key exchange it
// proves which torrent it wants (SKEY, the info hash) without naming it,
// offers the methods it allows in crypto_provide, then finds the answer by
// the enciphered verification constant and installs the method the
// responder selected. The engine sends no initial payload (its BitTorrent
// handshake follows the encryption handshake); one may be given, for peers
// that want the handshake inside it.
#pragma once

#include "engine/client/encryption/MseHandshake.hpp"

namespace Kelvane::Client::Encryption {

class MseInitiator : public MseHandshake {
public:
    // The answer's marker must end within Yb and the largest pad PadB.
    static constexpr std::size_t SyncStopPoint = DhKeyLength + MaxPadLength + VcLength;

    // A payload above 65535 bytes is an argument-out-of-range error.
    MseInitiator(const Common::InfoHash& infoHash, EncryptionTypes allowed,
                 std::vector<std::uint8_t> initialPayload = {});

    // The crypto_select the responder sent (zero until it arrived).
    const std::array<std::uint8_t, CryptoFieldLength>& ReceivedCryptoSelect() const { return cryptoSelect_; }

protected:
    void SharedSecretReady() override;

private:
    void ReceiveSelection();

    std::vector<std::uint8_t> initialPayload_;
    std::array<std::uint8_t, CryptoFieldLength> cryptoSelect_{};
};

} // namespace Kelvane::Client::Encryption
