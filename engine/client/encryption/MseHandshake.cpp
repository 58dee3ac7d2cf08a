/*
 * Carries the part of the encryption handshake that both sides share, as a chain of asynchronous
 * steps. BeginHandshake starts the key exchange, and once the secret is computed SharedSecretReady
 * takes over, with Receive, Send, Synchronise, CreateCiphers and Select as its tools. Each
 * transport completion runs its next step through Run, which turns an exception into the
 * handshake's failure, and Finish completes the result once. Steps follow one another, so the
 * keys, the sync window and the received count are used without a lock.
 */
#include "engine/client/encryption/MseHandshake.hpp"

#include "engine/client/connections/IConnection.hpp"
#include "engine/client/encryption/ConnectionTransport.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/client/encryption/RC4HeaderEncryption.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace Kelvane::Client::Encryption {

using Common::EncryptionException;
using Common::MessageException;
using Connections::AsyncResult;
using Connections::IConnection;

// Builds the last byte of the field that lists our methods. RC4Header is offered as
// CryptoPlainText because the stream after the handshake is plain; PlainText itself sets no bit,
// as it means no handshake at all.
MseHandshake::MseHandshake(EncryptionTypes allowed) : allowed_(allowed) {
    cryptoProvide_[3] =
        static_cast<std::uint8_t>((HasFlag(allowed, EncryptionTypes::RC4Full) ? CryptoRC4Full : 0) |
                                  (HasFlag(allowed, EncryptionTypes::RC4Header) ? CryptoPlainText : 0));
}

// Wipes the private key and the shared secret with a call that the compiler may not optimise away.
MseHandshake::~MseHandshake() {
    OPENSSL_cleanse(x_.data(), x_.size());
    OPENSSL_cleanse(s_.data(), s_.size());
}

std::shared_ptr<AsyncResult> MseHandshake::BeginHandshake(std::shared_ptr<IConnection> socket,
                                                          AsyncResult::Callback callback, std::any state) {
    return BeginHandshake(std::move(socket), {}, std::move(callback), std::move(state));
}

std::shared_ptr<AsyncResult> MseHandshake::BeginHandshake(std::shared_ptr<IConnection> socket,
                                                          std::span<const std::uint8_t> initialBytes,
                                                          AsyncResult::Callback callback, std::any state) {
    if (!socket)
        throw Platform::ArgumentNullException("socket");
    return BeginHandshake(std::make_shared<ConnectionTransport>(std::move(socket), initialBytes),
                          std::move(callback), std::move(state));
}

std::shared_ptr<AsyncResult> MseHandshake::BeginHandshake(std::shared_ptr<IHandshakeTransport> transport,
                                                          AsyncResult::Callback callback, std::any state) {
    if (!transport)
        throw Platform::ArgumentNullException("socket");
    // A handshake object serves one run. The null check comes first, so a call refused for a null
    // transport does not use it up.
    if (begun_.exchange(true))
        throw Platform::ArgumentException("BeginHandshake has already been called");
    result_ = std::make_shared<AsyncResult>(std::move(callback), std::move(state));
    transport_ = std::move(transport);
    auto result = result_; // the handshake may end, and its owner let go of it, before Run returns
    // The result and the transport must be in place by now, because a step that throws at once
    // goes straight to Finish, which completes result_.
    Run([this] { StartKeyExchange(); });
    return result;
}

void MseHandshake::EndHandshake(const std::shared_ptr<AsyncResult>& result) {
    if (!result)
        throw Platform::ArgumentNullException("result");
    // Before BeginHandshake result_ is null, so any result passed in is refused here too.
    if (result != result_)
        throw Platform::ArgumentException("Wrong IAsyncResult supplied", "result");
    result->WaitAndRethrow();
}

// Wraps the first step and each transport completion, so that no exception reaches the transport's
// thread. A step that throws ends the chain, because it has not started the next transfer.
template <typename F> void MseHandshake::Run(F&& step) noexcept {
    try {
        step();
    } catch (...) {
        Finish(std::current_exception());
    }
}

void MseHandshake::Finish(std::exception_ptr error) noexcept {
    // The first outcome wins: an error that comes after success, or a second error, is dropped.
    if (finished_.exchange(true))
        return;
    result_->Complete(std::move(error));
}

void MseHandshake::Succeed() {
    Finish(nullptr);
}

// Sends our public key followed by random padding, then reads the peer's 96-byte key. The peer's
// own padding is not read here, as its length is unknown; it stays in the stream for later steps.
void MseHandshake::StartKeyExchange() {
    const auto x = RandomBytes(x_.size());
    std::copy(x.begin(), x.end(), x_.begin());
    y_ = ModPowCalculator::PublicKey(x_);

    std::vector<std::uint8_t> out(y_.begin(), y_.end());
    const auto pad = RandomBytes(RandomPadLength());
    out.insert(out.end(), pad.begin(), pad.end());
    // The callbacks may capture a bare this, because Send and Receive keep a shared pointer to the
    // handshake until the callback has run.
    Send(std::move(out), [this] {
        Receive(DhKeyLength, [this](std::span<std::uint8_t> remoteY) {
            std::copy(remoteY.begin(), remoteY.end(), remoteY_.begin());
            // Must come before the power: a degenerate key would give a secret that does not
            // depend on our private key in any useful way.
            if (!ModPowCalculator::IsValidPublicKey(remoteY_))
                throw EncryptionException("Invalid public key received");
            s_ = ModPowCalculator::Calculate(remoteY_, x_);
            SharedSecretReady();
        });
    });
}

// Reads exactly count bytes and hands them to next. The span points into a buffer owned by the
// completion, so next must copy whatever it needs later.
void MseHandshake::Receive(std::size_t count, std::function<void(std::span<std::uint8_t>)> next) {
    // Nothing to read: next runs directly on the caller's stack, and its exceptions reach the Run
    // that encloses the caller.
    if (count == 0) {
        next({});
        return;
    }
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(count);
    auto self = shared_from_this();
    transport_->Receive(*buffer, [self, buffer, next = std::move(next)](bool succeeded) {
        self->Run([&] {
            if (!succeeded)
                throw MessageException("Could not receive");
            // Counted before next runs, since next may call Synchronise, which compares this count
            // with its stop point.
            self->receivedCount_ += buffer->size();
            next(*buffer);
        });
    });
}

void MseHandshake::Send(std::vector<std::uint8_t> bytes, std::function<void()> next) {
    auto self = shared_from_this();
    transport_->Send(std::move(bytes), [self, next = std::move(next)](bool succeeded) {
        self->Run([&] {
            if (!succeeded)
                throw MessageException("Could not send required data");
            next();
        });
    });
}

// Searches the incoming stream for pattern, then runs next with the stream placed just behind it.
// The stop point is a position counted from the start of the handshake, not a distance from here.
void MseHandshake::Synchronise(std::vector<std::uint8_t> pattern, std::size_t stopPoint,
                               std::function<void()> next) {
    if (receivedCount_ > stopPoint)
        throw EncryptionException("Couldn't synchronise 1");
    syncPattern_ = std::move(pattern);
    syncStopPoint_ = stopPoint;
    syncNext_ = std::move(next);
    syncWindow_.assign(syncPattern_.size(), 0);
    FillWindow(0);
}

// Fills the window from index from to its end. With an 8-byte marker, 96 bytes received and a stop
// point of 104, the first fill is allowed (96 + 8 = 104), but any slide after it fails.
void MseHandshake::FillWindow(std::size_t from) {
    const std::size_t wanted = syncWindow_.size() - from;
    // A marker that cannot end within the stop point is not there: stop
    // before reading bytes that no honest peer sends.
    if (receivedCount_ + wanted > syncStopPoint_)
        throw EncryptionException("Could not resyncronise the stream");
    auto self = shared_from_this();
    transport_->Receive(std::span<std::uint8_t>(syncWindow_).subspan(from), [self, wanted](bool succeeded) {
        self->Run([&] {
            if (!succeeded)
                throw MessageException("Could not fill sync. bytes");
            self->receivedCount_ += wanted;
            self->CheckWindow();
        });
    });
}

void MseHandshake::CheckWindow() {
    if (syncWindow_ == syncPattern_) {
        // Moved out before the call, so that next may start another search without overwriting the
        // function that is running.
        auto next = std::move(syncNext_);
        next();
        return;
    }
    // Slide to the next place the marker could start; no match is skipped,
    // since a match must begin with the marker's first byte.
    std::size_t shift = 1;
    // For marker A B C and window X A B, shift becomes 1: A B moves to the front and one byte is
    // read. If A occurs nowhere after the first place, shift reaches 3 and the whole window is
    // read anew.
    while (shift < syncWindow_.size() && syncWindow_[shift] != syncPattern_.front())
        ++shift;
    std::copy(syncWindow_.begin() + static_cast<std::ptrdiff_t>(shift), syncWindow_.end(),
              syncWindow_.begin());
    FillWindow(syncWindow_.size() - shift);
}

// Gives the SHA-1 of the parts joined in order. The joined copy is wiped afterwards because it can
// hold the shared secret.
std::array<std::uint8_t, 20> MseHandshake::Hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> input;
    for (const auto& part : parts)
        input.insert(input.end(), part.begin(), part.end());
    auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
    if (!sha1)
        throw Platform::InvalidOperationException("No SHA-1 implementation is registered");
    std::array<std::uint8_t, 20> digest{};
    sha1->ComputeHash(input, digest);
    OPENSSL_cleanse(input.data(), input.size());
    return digest;
}

std::span<const std::uint8_t> MseHandshake::Text(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Derives one key per direction from a label, the shared secret and skey_, so both must be set
// beforehand. The two sides have to pass the labels in opposite order, so that one side's
// encryptor matches the other's decryptor.
void MseHandshake::CreateCiphers(std::string_view encryptorKey, std::string_view decryptorKey) {
    auto key = Hash({Text(encryptorKey), s_, skey_.Bytes()});
    rc4Encryptor_ = std::make_shared<RC4>(key);
    key = Hash({Text(decryptorKey), s_, skey_.Bytes()});
    rc4Decryptor_ = std::make_shared<RC4>(key);
    OPENSSL_cleanse(key.data(), key.size());
}

// Picks one method that is both offered and allowed, with RC4Full ahead of RC4Header: if both
// sides have both, the answer carries only CryptoRC4Full. Without install it returns the answer
// and leaves the ciphers unchanged.
std::array<std::uint8_t, MseHandshake::CryptoFieldLength>
MseHandshake::Select(std::span<const std::uint8_t> provided, bool install) {
    std::array<std::uint8_t, CryptoFieldLength> select{};
    // A field of the wrong length counts as offering nothing and ends in the exception below.
    const std::uint8_t offered = provided.size() == CryptoFieldLength ? provided.back() : 0;
    if ((offered & CryptoRC4Full) && HasFlag(allowed_, EncryptionTypes::RC4Full)) {
        select.back() = CryptoRC4Full;
        if (install) {
            // CreateCiphers must have run first, or null ciphers would be installed. These are the
            // same objects, not copies, so the cipher state carries on into the stream.
            encryptor_ = rc4Encryptor_;
            decryptor_ = rc4Decryptor_;
            selected_ = EncryptionTypes::RC4Full;
        }
    } else if ((offered & CryptoPlainText) && HasFlag(allowed_, EncryptionTypes::RC4Header)) {
        select.back() = CryptoPlainText;
        if (install) {
            encryptor_ = std::make_shared<RC4HeaderEncryption>();
            decryptor_ = std::make_shared<RC4HeaderEncryption>();
            selected_ = EncryptionTypes::RC4Header;
        }
    } else {
        throw EncryptionException("No valid encryption method detected");
    }
    return select;
}

std::vector<std::uint8_t> MseHandshake::RandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw Platform::InvalidOperationException("The random source failed");
    return bytes;
}

// The remainder keeps the length below MaxPadLength; it may be 0, in which case no padding is
// sent.
std::size_t MseHandshake::RandomPadLength() {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        throw Platform::InvalidOperationException("The random source failed");
    return value % MaxPadLength;
}

// Writes the high byte first: 300 becomes 0x01 0x2C. Bits above the lowest 16 are dropped, so
// value must not exceed 65535.
void MseHandshake::AppendUInt16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t MseHandshake::ReadUInt16(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2)
        throw Platform::ArgumentOutOfRangeException("bytes");
    // The shift is applied before the or: 0x01 0x2C gives 256 + 44 = 300. Bytes after the second
    // are ignored.
    return static_cast<std::size_t>(bytes[0]) << 8 | bytes[1];
}

} // namespace Kelvane::Client::Encryption
