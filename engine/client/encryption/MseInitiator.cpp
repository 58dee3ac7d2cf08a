/*
 * Sends the whole request in one message once the shared secret is known, then looks for the
 * responder's answer and reads the chosen method from it. The two RC4 objects keep their keystream
 * position from step to step, so bytes must go through them once and in stream order.
 */
#include "engine/client/encryption/MseInitiator.hpp"

#include "engine/client/encryption/RC4.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client::Encryption {

using Common::EncryptionException;

MseInitiator::MseInitiator(const Common::InfoHash& infoHash, EncryptionTypes allowed,
                           std::vector<std::uint8_t> initialPayload)
    : MseHandshake(allowed), initialPayload_(std::move(initialPayload)) {
    // The length travels in a two-byte field, so 65535 is the largest payload it can state.
    if (initialPayload_.size() > 0xFFFF)
        throw Platform::ArgumentOutOfRangeException("initialPayload");
    skey_ = infoHash;
}

void MseInitiator::SharedSecretReady() {
    CreateCiphers("keyA", "keyB");

    const auto req1 = Hash({Text("req1"), s_});
    const auto req2 = Hash({Text("req2"), skey_.Bytes()});
    const auto req3 = Hash({Text("req3"), s_});
    std::vector<std::uint8_t> out(req1.begin(), req1.end());
    // The XOR covers the info hash's digest: a side that knows S can compute req3 and take it off
    // again.
    for (std::size_t n = 0; n < req2.size(); ++n)
        out.push_back(static_cast<std::uint8_t>(req2[n] ^ req3[n]));

    // VC, crypto_provide, len(PadC), PadC, len(IA), IA.
    std::vector<std::uint8_t> secret(VcLength, 0);
    secret.insert(secret.end(), cryptoProvide_.begin(), cryptoProvide_.end());
    const std::size_t padLength = RandomPadLength();
    AppendUInt16(secret, padLength);
    secret.resize(secret.size() + padLength, 0);
    AppendUInt16(secret, initialPayload_.size());
    secret.insert(secret.end(), initialPayload_.begin(), initialPayload_.end());
    rc4Encryptor_->Encrypt(secret);
    out.insert(out.end(), secret.begin(), secret.end());

    Send(std::move(out), [this] {
        // The responder's VC as it arrives: 8 zero bytes through the keystream
        // that the decryptor is about to apply.
        std::vector<std::uint8_t> marker(VcLength, 0);
        // This uses up the keystream for VC, so the matched bytes must not be deciphered again;
        // the decryptor already stands at crypto_select.
        rc4Decryptor_->Decrypt(marker);
        Synchronise(std::move(marker), SyncStopPoint, [this] { ReceiveSelection(); });
    });
}

void MseInitiator::ReceiveSelection() {
    Receive(CryptoFieldLength + 2, [this](std::span<std::uint8_t> bytes) {
        rc4Decryptor_->Decrypt(bytes);
        std::copy_n(bytes.begin(), CryptoFieldLength, cryptoSelect_.begin());
        const std::size_t padLength = ReadUInt16(bytes.subspan(CryptoFieldLength));
        if (padLength > MaxPadLength)
            throw EncryptionException("Invalid padding length");
        Receive(padLength, [this](std::span<std::uint8_t> pad) {
            // The pad's content is dropped, but deciphering it moves the keystream on to the first
            // byte after the handshake, where full RC4 continues.
            rc4Decryptor_->Decrypt(pad);
            Select(cryptoSelect_, true);
            Succeed();
        });
    });
}

} // namespace Kelvane::Client::Encryption
