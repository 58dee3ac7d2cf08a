/*
 * Finds the initiator's request behind its pad, identifies the torrent, checks and reads the
 * enciphered fields, and sends the selection back. Control runs from SharedSecretReady through
 * ReceiveRequest and ReceiveInitialPayload to Answer, each later step started by a completed
 * transfer. The ciphers exist only from ReceiveRequest on, because their keys need the info hash
 * found there.
 */
#include "engine/client/encryption/MseResponder.hpp"

#include "engine/client/encryption/RC4.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client::Encryption {

using Common::EncryptionException;

namespace {
// HASH('req2', SKEY) xor HASH('req3', S), then VC, crypto_provide and len(PadC).
constexpr std::size_t RequestLength = 20 + MseHandshake::VcLength + MseHandshake::CryptoFieldLength + 2;
} // namespace

MseResponder::MseResponder(std::vector<Common::InfoHash> candidates, EncryptionTypes allowed)
    : MseHandshake(allowed), candidates_(std::move(candidates)) {}

void MseResponder::SharedSecretReady() {
    const auto req1 = Hash({Text("req1"), s_});
    Synchronise(std::vector<std::uint8_t>(req1.begin(), req1.end()), SyncStopPoint, [this] {
        Receive(RequestLength, [this](std::span<std::uint8_t> bytes) { ReceiveRequest(bytes); });
    });
}

void MseResponder::ReceiveRequest(std::span<std::uint8_t> bytes) {
    const auto req3 = Hash({Text("req3"), s_});
    // SKEY cannot be read from the request, so each candidate's digest is XORed with req3 and
    // compared with the first 20 bytes; the first match ends the search.
    const auto found =
        std::find_if(candidates_.begin(), candidates_.end(), [&](const Common::InfoHash& candidate) {
            const auto req2 = Hash({Text("req2"), candidate.Bytes()});
            for (std::size_t n = 0; n < req2.size(); ++n)
                if (static_cast<std::uint8_t>(req2[n] ^ req3[n]) != bytes[n])
                    return false;
            return true;
        });
    if (found == candidates_.end())
        throw EncryptionException("No valid SKey found");
    skey_ = *found;
    // The key names are swapped against the initiator's, so each side's decryptor follows the
    // other's encryptor. skey_ must be set first, as it goes into the keys.
    CreateCiphers("keyB", "keyA");

    auto secret = bytes.subspan(20);
    rc4Decryptor_->Decrypt(secret);
    if (!std::all_of(secret.begin(), secret.begin() + VcLength, [](std::uint8_t b) { return b == 0; }))
        throw EncryptionException("Verification constant was invalid");
    std::copy_n(secret.begin() + VcLength, CryptoFieldLength, cryptoProvided_.begin());
    const std::size_t padLength = ReadUInt16(secret.subspan(VcLength + CryptoFieldLength));
    if (padLength > MaxPadLength)
        throw EncryptionException("Invalid padding length");
    // Pad and len(IA) come in one read: a pad of 100 bytes asks for 102, an empty one for 2.
    Receive(padLength + 2,
            [this](std::span<std::uint8_t> padAndLength) { ReceiveInitialPayload(padAndLength); });
}

void MseResponder::ReceiveInitialPayload(std::span<std::uint8_t> padAndLength) {
    rc4Decryptor_->Decrypt(padAndLength);
    // Two bytes cannot exceed the protocol's 65535 for len(IA).
    const std::size_t payloadLength = ReadUInt16(padAndLength.last(2));
    Receive(payloadLength, [this](std::span<std::uint8_t> payload) {
        rc4Decryptor_->Decrypt(payload);
        // Copied, since the received bytes stay valid only while this step runs.
        initialData_.assign(payload.begin(), payload.end());
        Answer();
    });
}

void MseResponder::Answer() {
    // Only computes the answer; the pair is installed once the send has completed.
    const auto select = Select(cryptoProvided_, false);
    std::vector<std::uint8_t> out(VcLength, 0);
    out.insert(out.end(), select.begin(), select.end());
    const std::size_t padLength = RandomPadLength();
    AppendUInt16(out, padLength);
    out.resize(out.size() + padLength, 0);
    rc4Encryptor_->Encrypt(out);
    Send(std::move(out), [this] {
        Select(cryptoProvided_, true);
        Succeed();
    });
}

} // namespace Kelvane::Client::Encryption
