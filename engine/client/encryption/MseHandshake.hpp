// Message stream encryption, the part both sides share: the Diffie-Hellman
// exchange, the SHA-1 key derivations, the handshake's RC4 pair, the search
// for a synchronisation marker, and the choice of method from crypto_provide.
// MseInitiator (we dialled) and MseResponder (the peer dialled us) write the
// rest of the protocol as a chain of these steps.
//
// One object serves one connection and one handshake; make it with
// std::make_shared. Each step runs in the completion of the one before it, on
// whatever thread the transport completes on; only one transfer is in flight
// at a time, so the state needs no lock. Every failure, thrown anywhere in the
// chain, ends the handshake once through its AsyncResult.
#pragma once

#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/encryption/IEncryptor.hpp"
#include "engine/client/encryption/IHandshakeTransport.hpp"
#include "engine/client/encryption/ModPowCalculator.hpp"
#include "engine/common/InfoHash.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace Kelvane::Client::Encryption {

class RC4;

class MseHandshake : public IEncryptor, public std::enable_shared_from_this<MseHandshake> {
public:
    // The protocol's bounds: pads are 0 to 512 bytes long, the verification
    // constant VC is 8 zero bytes, crypto_provide and crypto_select 4 bytes.
    static constexpr std::size_t MaxPadLength = 512;
    static constexpr std::size_t VcLength = 8;
    static constexpr std::size_t CryptoFieldLength = 4;
    static constexpr std::size_t PrivateKeyLength = 20;
    static constexpr std::uint8_t CryptoRC4Full = 0x02;
    static constexpr std::uint8_t CryptoPlainText = 0x01; // header-only encryption

    ~MseHandshake() override;

    const std::vector<std::uint8_t>& InitialData() const override { return initialData_; }

    std::shared_ptr<Connections::AsyncResult> BeginHandshake(std::shared_ptr<Connections::IConnection> socket,
                                                             Connections::AsyncResult::Callback callback,
                                                             std::any state) override;
    std::shared_ptr<Connections::AsyncResult> BeginHandshake(std::shared_ptr<Connections::IConnection> socket,
                                                             std::span<const std::uint8_t> initialBytes,
                                                             Connections::AsyncResult::Callback callback,
                                                             std::any state) override;
    // The same over any transport; the forms above wrap the connection in one.
    std::shared_ptr<Connections::AsyncResult> BeginHandshake(std::shared_ptr<IHandshakeTransport> transport,
                                                             Connections::AsyncResult::Callback callback,
                                                             std::any state);
    void EndHandshake(const std::shared_ptr<Connections::AsyncResult>& result) override;

    std::shared_ptr<IEncryption> Encryptor() const override { return encryptor_; }
    std::shared_ptr<IEncryption> Decryptor() const override { return decryptor_; }
    // What the handshake chose: RC4Full or RC4Header; None until it succeeded.
    EncryptionTypes SelectedEncryption() const { return selected_; }

protected:
    // crypto_provide is made from the allowed types.
    explicit MseHandshake(EncryptionTypes allowed);

    // The side's own protocol, once the shared secret S is known.
    virtual void SharedSecretReady() = 0;

    // The steps. Each runs next when its transfer has completed; bytes handed
    // to next stay valid while it runs.
    void Receive(std::size_t count, std::function<void(std::span<std::uint8_t>)> next);
    void Send(std::vector<std::uint8_t> bytes, std::function<void()> next);
    // Reads until the last pattern.size() bytes equal pattern; gives up rather
    // than let the count of received bytes pass stopPoint.
    void Synchronise(std::vector<std::uint8_t> pattern, std::size_t stopPoint, std::function<void()> next);
    void Succeed();

    // SHA-1 over the parts, concatenated.
    static std::array<std::uint8_t, 20> Hash(std::initializer_list<std::span<const std::uint8_t>> parts);
    static std::span<const std::uint8_t> Text(std::string_view text);
    // The handshake's RC4 pair, keyed with SHA-1(key | S | SKEY).
    void CreateCiphers(std::string_view encryptorKey, std::string_view decryptorKey);
    // crypto_select for the provided field: full RC4 before header-only, each
    // only when allowed. Installs the chosen pair when install is set.
    std::array<std::uint8_t, CryptoFieldLength> Select(std::span<const std::uint8_t> provided, bool install);

    static std::vector<std::uint8_t> RandomBytes(std::size_t count);
    // 0 to 511.
    static std::size_t RandomPadLength();
    static void AppendUInt16(std::vector<std::uint8_t>& out, std::size_t value);
    static std::size_t ReadUInt16(std::span<const std::uint8_t> bytes);

    const EncryptionTypes allowed_;
    std::array<std::uint8_t, CryptoFieldLength> cryptoProvide_{};
    DhKey s_{};
    Common::InfoHash skey_;
    std::shared_ptr<RC4> rc4Encryptor_; // the handshake's own pair; kept for the
    std::shared_ptr<RC4> rc4Decryptor_; // stream when full RC4 is chosen
    std::vector<std::uint8_t> initialData_;

private:
    template <typename F> void Run(F&& step) noexcept;
    void Finish(std::exception_ptr error) noexcept;
    void StartKeyExchange();
    void FillWindow(std::size_t from);
    void CheckWindow();

    std::shared_ptr<Connections::AsyncResult> result_;
    std::shared_ptr<IHandshakeTransport> transport_;
    std::atomic<bool> begun_{false};
    std::atomic<bool> finished_{false};
    std::array<std::uint8_t, PrivateKeyLength> x_{};
    DhKey y_{};
    DhKey remoteY_{};
    // Counts every byte the handshake consumed, also those read before it began.
    std::size_t receivedCount_ = 0;
    std::vector<std::uint8_t> syncPattern_;
    std::vector<std::uint8_t> syncWindow_;
    std::size_t syncStopPoint_ = 0;
    std::function<void()> syncNext_;
    std::shared_ptr<IEncryption> encryptor_;
    std::shared_ptr<IEncryption> decryptor_;
    EncryptionTypes selected_ = EncryptionTypes::None;
};

} // namespace Kelvane::Client::Encryption
