// Message stream encryption as we start it: the peer we dialled answers with
// its public key, a pad and, enciphered, VC, crypto_select, PadD and the start
// of the stream. The fuzzer picks every field (and may corrupt the key or
// encipher for another torrent); with the top bit of the first byte it sends
// raw bytes instead.
#include "tests/fuzz/MseFuzzSupport.hpp"

#include "engine/client/encryption/MseInitiator.hpp"

using namespace Kelvane;
using namespace Kelvane::Fuzz;

HALVORN_FUZZ_TARGET(MseInitiator) {
    Input input(data);
    const std::uint8_t flags = input.Byte();
    const auto allowed = AllowedBy(flags);
    const std::size_t chunk = 1 + input.Byte() * 8;
    const auto wanted = HashOf(1);
    auto payload = input.Bytes(input.Byte() % 80);

    auto connection = std::make_shared<MemoryConnection>(false, chunk);
    auto initiator = std::make_shared<Client::Encryption::MseInitiator>(wanted, allowed, std::move(payload));
    auto result = initiator->BeginHandshake(
        connection, [](const std::shared_ptr<Client::Connections::AsyncResult>&) {}, {});
    FUZZ_CHECK(connection->Run());

    PeerKeys keys;
    std::vector<std::uint8_t> answer;
    if (flags & 0x80) {
        answer = input.Rest();
    } else if (flags & 0x10) {
        answer = input.Bytes(Client::Encryption::DhKeyLength);
    } else {
        answer.assign(keys.y.begin(), keys.y.end());
    }
    if (!(flags & 0x80))
        AppendPad(input, answer, input.UInt16() % 640);
    connection->Write(answer);
    FUZZ_CHECK(connection->Run());

    const auto sent = connection->TakeSent();
    if (!(flags & 0x80) && !result->IsCompleted() &&
        keys.Agree(std::span<const std::uint8_t>(sent).first(
            std::min(sent.size(), Client::Encryption::DhKeyLength)))) {
        const auto skey = (flags & 0x20) ? HashOf(input.Byte()) : wanted;
        std::vector<std::uint8_t> secret;
        if (flags & 0x40) {
            AppendPad(input, secret, 8);
        } else {
            secret.resize(8, 0);
        }
        AppendPad(input, secret, 4); // crypto_select
        const std::uint16_t padD = input.UInt16();
        secret.push_back(static_cast<std::uint8_t>(padD >> 8));
        secret.push_back(static_cast<std::uint8_t>(padD));
        AppendPad(input, secret, padD);
        const auto stream = input.Rest();
        secret.insert(secret.end(), stream.begin(), stream.end());
        keys.Cipher("keyB", skey).Encrypt(secret);
        connection->Write(secret);
    }
    connection->Close();
    FUZZ_CHECK(connection->Run());
    if (Succeeded(*initiator, result)) {
        FUZZ_CHECK((initiator->SelectedEncryption() & allowed) != EncryptionTypes::None);
    }
}
