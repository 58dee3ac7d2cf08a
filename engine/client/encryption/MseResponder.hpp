// The answering side of message stream encryption. After the key exchange it
// finds the initiator's req1 marker behind its pad, works out which of our
// torrents the initiator asks for by trying every candidate info hash, reads
// the offered methods and the initial payload (often the initiator's
// BitTorrent handshake, kept as InitialData), and answers with the method it
// selects among the ones it is allowed.
#pragma once

#include "engine/client/encryption/MseHandshake.hpp"

namespace Kelvane::Client::Encryption {

class MseResponder : public MseHandshake {
public:
    // The req1 marker must end within Ya and the largest pad PadA.
    static constexpr std::size_t SyncStopPoint = DhKeyLength + MaxPadLength + 20;

    // candidates: the info hashes of the torrents a peer may ask for, in the
    // order they are tried. allowed: the methods we may select.
    MseResponder(std::vector<Common::InfoHash> candidates, EncryptionTypes allowed);

    // The torrent the initiator asked for; meaningful once the handshake succeeded.
    const Common::InfoHash& SelectedInfoHash() const { return skey_; }
    // The crypto_provide the initiator sent (zero until it arrived).
    const std::array<std::uint8_t, CryptoFieldLength>& ReceivedCryptoProvide() const {
        return cryptoProvided_;
    }

protected:
    void SharedSecretReady() override;

private:
    void ReceiveRequest(std::span<std::uint8_t> bytes);
    void ReceiveInitialPayload(std::span<std::uint8_t> padAndLength);
    void Answer();

    std::vector<Common::InfoHash> candidates_;
    std::array<std::uint8_t, CryptoFieldLength> cryptoProvided_{};
};

} // namespace Kelvane::Client::Encryption
