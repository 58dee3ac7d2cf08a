// Message stream encryption as we answer it: a peer that dialled us sends its
// public key, a pad, the req1 and req2 ^ req3 markers and, enciphered, VC,
// crypto_provide, PadC and the initial payload. The fuzzer picks every field
// (and may corrupt the markers, the key or the cipher's torrent); with the top
// bit of the first byte it sends raw bytes instead.
#include "tests/fuzz/MseFuzzSupport.hpp"

#include "engine/client/encryption/MseResponder.hpp"

using namespace Kelvane;
using namespace Kelvane::Fuzz;

HALVORN_FUZZ_TARGET(MseResponder) {
    Input input(data);
    const std::uint8_t flags = input.Byte();
    const auto allowed = AllowedBy(flags);
    const std::size_t chunk = 1 + input.Byte() * 8;
    const auto wanted = HashOf(1);
    const auto other = HashOf(2);

    auto connection = std::make_shared<MemoryConnection>(true, chunk);
    auto responder = std::make_shared<Client::Encryption::MseResponder>(std::vector{other, wanted}, allowed);

    // Ya and PadA; the engine has read the first bytes of it itself when it
    // told an encrypted connection from a plain one.
    PeerKeys keys;
    std::vector<std::uint8_t> opening;
    if (flags & 0x80) {
        opening = input.Rest();
    } else if (flags & 0x10) {
        opening = input.Bytes(Client::Encryption::DhKeyLength);
    } else {
        opening.assign(keys.y.begin(), keys.y.end());
    }
    if (!(flags & 0x80))
        AppendPad(input, opening, input.UInt16() % 640);
    const std::size_t early = (flags & 0x08) ? std::min<std::size_t>(opening.size(), 68) : 0;
    auto result =
        responder->BeginHandshake(connection, std::span<const std::uint8_t>(opening).first(early),
                                  [](const std::shared_ptr<Client::Connections::AsyncResult>&) {}, {});
    connection->Write(std::span<const std::uint8_t>(opening).subspan(early));
    FUZZ_CHECK(connection->Run());

    if (!(flags & 0x80) && !result->IsCompleted()) {
        const auto sent = connection->TakeSent();
        if (keys.Agree(std::span<const std::uint8_t>(sent).first(
                std::min(sent.size(), Client::Encryption::DhKeyLength)))) {
            const std::uint8_t choice = input.Byte();
            const auto skey = choice % 3 == 0 ? wanted : choice % 3 == 1 ? other : HashOf(choice);
            std::vector<std::uint8_t> wire;
            auto req1 = Sha1({Text("req1"), keys.s});
            if (flags & 0x20)
                req1[input.Byte() % 20] ^= input.Byte() | 1;
            wire.insert(wire.end(), req1.begin(), req1.end());
            const auto req2 = Sha1({Text("req2"), skey.Bytes()});
            const auto req3 = Sha1({Text("req3"), keys.s});
            for (std::size_t n = 0; n < 20; ++n)
                wire.push_back(static_cast<std::uint8_t>(req2[n] ^ req3[n]));

            std::vector<std::uint8_t> secret;
            if (flags & 0x40) {
                AppendPad(input, secret, 8);
            } else {
                secret.resize(8, 0);
            }
            AppendPad(input, secret, 4); // crypto_provide
            const std::uint16_t padC = input.UInt16();
            secret.push_back(static_cast<std::uint8_t>(padC >> 8));
            secret.push_back(static_cast<std::uint8_t>(padC));
            AppendPad(input, secret, padC);
            const std::uint16_t lengthIA = input.UInt16();
            secret.push_back(static_cast<std::uint8_t>(lengthIA >> 8));
            secret.push_back(static_cast<std::uint8_t>(lengthIA));
            const auto rest = input.Rest();
            secret.insert(secret.end(), rest.begin(), rest.end());
            keys.Cipher("keyA", skey).Encrypt(secret);
            wire.insert(wire.end(), secret.begin(), secret.end());
            connection->Write(wire);
        }
    }
    connection->Close();
    FUZZ_CHECK(connection->Run());
    if (Succeeded(*responder, result)) {
        FUZZ_CHECK((responder->SelectedEncryption() & allowed) != EncryptionTypes::None);
        FUZZ_CHECK(responder->SelectedInfoHash() == wanted || responder->SelectedInfoHash() == other);
        FUZZ_CHECK(responder->InitialData().size() <= 65535);
    }
}
