/*
 * Settles how a new peer connection is enciphered and hands the outcome to the peer. Both Begin
 * forms meet in Start, which reads the first bytes of an incoming connection, or decides for an
 * outgoing one between staying plain and starting a handshake. Each path leads to Finish, which
 * completes the shared EncryptorAsyncResult; transport and handshake callbacks hold that result,
 * so it outlives the caller's interest in it. Nothing is installed on the peer until
 * EndCheckEncryption is called, so Begin must be followed by End.
 */
#include "engine/client/encryption/EncryptorFactory.hpp"

#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/encryption/ConnectionTransport.hpp"
#include "engine/client/encryption/MseInitiator.hpp"
#include "engine/client/encryption/MseResponder.hpp"
#include "engine/client/encryption/ReplayConnection.hpp"
#include "engine/client/encryption/ReplayDecryption.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace Kelvane::Client::Encryption {

using Common::EncryptionException;
using Connections::AsyncResult;

namespace {

// The text is 19 characters long, and a plain handshake carries that length in the byte before it.
constexpr std::string_view ProtocolText = "BitTorrent protocol";
constexpr EncryptionTypes AnyRC4 = EncryptionTypes::RC4Full | EncryptionTypes::RC4Header;

// Ends the step. The handshake is let go first (it stays alive while it
// completes), which breaks the cycle of its own result holding this one.
void Finish(const std::shared_ptr<EncryptorAsyncResult>& result, std::exception_ptr error) {
    result->EncSocket.reset();
    result->Complete(std::move(error));
}

// Copies what the handshake produced. The BitTorrent stream continues behind
// the peer's 68-byte handshake: bytes of the initial payload beyond it, or
// all of a payload too short to hold it, go back in front of the stream.
void TakeHandshakeResult(EncryptorAsyncResult& result, MseHandshake& handshake) {
    // These three are read only after EndHandshake returned without throwing, since the
    // handshake's ciphers are null until it has succeeded.
    result.Encryptor = handshake.Encryptor();
    result.Decryptor = handshake.Decryptor();
    result.SelectedEncryption = handshake.SelectedEncryption();
    const auto& payload = handshake.InitialData();
    // A payload of 100 bytes keeps 68 as initial data and puts 32 back; one of 40 keeps none and
    // puts all 40 back; one of exactly 68 leaves nothing to put back, so no wrappers are made.
    const std::size_t kept =
        payload.size() >= EncryptorFactory::HandshakeLength ? EncryptorFactory::HandshakeLength : 0;
    result.InitialData.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kept));
    if (payload.size() > kept) {
        std::vector<std::uint8_t> rest(payload.begin() + static_cast<std::ptrdiff_t>(kept), payload.end());
        const std::size_t count = rest.size();
        result.Connection = std::make_shared<ReplayConnection>(result.Connection, std::move(rest));
        // The bytes put back are already plaintext, so the decryptor's wrapper is given their
        // count. It must equal the length handed to ReplayConnection, or the cipher would lose its
        // place in the stream.
        result.Decryptor = std::make_shared<ReplayDecryption>(result.Decryptor, count);
    }
}

void StartHandshake(const std::shared_ptr<EncryptorAsyncResult>& result,
                    std::shared_ptr<MseHandshake> handshake, std::span<const std::uint8_t> initialBytes) {
    // Set before the handshake begins, because it may end inside BeginHandshake. Storing it
    // afterwards would undo the reset in Finish and leave the two results holding each other.
    result->EncSocket = handshake;
    // Weak: the handshake's own result holds this callback.
    std::weak_ptr<MseHandshake> weakHandshake = handshake;
    handshake->BeginHandshake(result->Connection, initialBytes,
                              [result, weakHandshake](const std::shared_ptr<AsyncResult>& handshakeResult) {
                                  std::exception_ptr error;
                                  try {
                                      // Alive: it is completing this very result.
                                      auto handshake = weakHandshake.lock();
                                      handshake->EndHandshake(handshakeResult);
                                      // Runs inside the same try as EndHandshake, so a failure
                                      // while copying the outcome also ends the step with an error
                                      // instead of escaping into the handshake's completion.
                                      TakeHandshakeResult(*result, *handshake);
                                  } catch (...) {
                                      error = std::current_exception();
                                  }
                                  Finish(result, std::move(error));
                              },
                              {});
}

// Decides what an incoming peer is speaking. Whatever is thrown here, including by the start of
// the responder, becomes the failure of the step, because this runs in a transport callback with
// no caller to catch it.
void FirstBytesReceived(const std::shared_ptr<EncryptorAsyncResult>& result,
                        const EncryptorFactory::Check& check, bool succeeded) {
    std::exception_ptr error;
    try {
        if (!succeeded)
            throw EncryptionException("Couldn't receive the handshake");
        if (EncryptorFactory::IsPlainHandshake(result->Buffer)) {
            // The pass-through ciphers and the PlainText selection that the result was built with
            // stay as they are.
            result->InitialData = result->Buffer;
        } else if (HasFlag(check.AllowedEncryption, AnyRC4)) {
            // Bytes that don't open a plain handshake are taken as the start of the peer's public
            // key, so they are passed on to be consumed first by the responder.
            StartHandshake(result,
                           std::make_shared<MseResponder>(result->InfoHashes, check.AllowedEncryption),
                           result->Buffer);
            // The step is still running: the handshake's callback will finish it. Falling through
            // to Finish would complete it too early.
            return;
        } else {
            throw EncryptionException("Invalid handshake received and no decryption works");
        }
    } catch (...) {
        error = std::current_exception();
    }
    Finish(result, std::move(error));
}

// A peer that stalls the step loses its connection, which fails the
// transfer in flight and so ends the step.
void ArmTimeout(const std::shared_ptr<EncryptorAsyncResult>& result,
                std::chrono::steady_clock::duration timeout) {
    // A step that ended within Start needs no timer.
    if (result->IsCompleted())
        return;
    // Weak pointers keep the queued timer from holding a finished step or a dropped connection in
    // memory until the timeout passes.
    std::weak_ptr<EncryptorAsyncResult> weakResult = result;
    std::weak_ptr<Connections::IConnection> weakConnection = result->Connection;
    MainLoop::EngineLoop().QueueTimeout(timeout, [weakResult, weakConnection] {
        auto pending = weakResult.lock();
        auto connection = weakConnection.lock();
        if (pending && connection && !pending->IsCompleted())
            connection->Dispose();
        return false;
    });
}

} // namespace

// Needs at least 20 bytes: the length byte 19, then the 19 characters. Shorter input, an empty
// span included, gives false, and bytes after the first 20 are not looked at.
bool EncryptorFactory::IsPlainHandshake(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 1 + ProtocolText.size() && bytes[0] == ProtocolText.size() &&
           std::equal(ProtocolText.begin(), ProtocolText.end(), bytes.begin() + 1,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Turns a peer and the engine settings into a Check. Bad arguments throw here, before a result
// exists, so the callback does not run for them.
std::shared_ptr<AsyncResult>
EncryptorFactory::BeginCheckEncryption(const std::shared_ptr<PeerId>& id, const EngineSettings& settings,
                                       int bytesToReceive, AsyncResult::Callback callback, std::any state,
                                       std::vector<Common::InfoHash> infoHashes) {
    if (!id)
        throw Platform::ArgumentNullException("id");
    if (!id->Connection)
        throw Platform::ArgumentNullException("socket");
    if (bytesToReceive < 0)
        throw Platform::ArgumentOutOfRangeException("bytesToReceive");
    Check check;
    check.Connection = id->Connection;
    check.AllowedEncryption = settings.AllowedEncryption.load();
    // Leaves only the methods both sides allow: settings of All (7) and a peer record of PlainText
    // | RC4Full (5) give 5, which rules out RC4Header.
    if (id->Peer)
        check.AllowedEncryption &= id->Peer->AllowedEncryption;
    check.PreferEncryption = settings.PreferEncryption();
    check.BytesToReceive = static_cast<std::size_t>(bytesToReceive);
    check.InfoHashes = std::move(infoHashes);
    // The info hash is needed only for outgoing connections, where our side names the torrent; an
    // incoming peer is matched against InfoHashes instead.
    if (!check.Connection->IsIncoming()) {
        auto manager = id->TorrentManager();
        if (!manager)
            throw Platform::InvalidOperationException("An outgoing connection must belong to a torrent");
        check.InfoHash = manager->InfoHash();
    }
    // The peer is recorded before the step can end (it may end at once).
    auto result = std::make_shared<EncryptorAsyncResult>(std::move(callback), std::move(state));
    result->Id = id;
    return Start(std::move(check), std::move(result));
}

std::shared_ptr<EncryptorAsyncResult>
EncryptorFactory::BeginCheckEncryption(Check check, AsyncResult::Callback callback, std::any state) {
    return Start(std::move(check),
                 std::make_shared<EncryptorAsyncResult>(std::move(callback), std::move(state)));
}

std::shared_ptr<EncryptorAsyncResult> EncryptorFactory::Start(Check check,
                                                              std::shared_ptr<EncryptorAsyncResult> result) {
    if (!check.Connection)
        throw Platform::ArgumentNullException("socket");
    // More than 96 bytes could reach past the public key, and the handshake could not treat them
    // all as part of it.
    if (check.BytesToReceive > DhKeyLength)
        throw Platform::ArgumentOutOfRangeException("bytesToReceive");
    result->Connection = check.Connection;
    result->InfoHashes = check.InfoHashes;

    if (check.Connection->IsIncoming()) {
        result->Buffer.assign(check.BytesToReceive, 0);
        auto transport = std::make_shared<ConnectionTransport>(check.Connection);
        // The callback holds the result, whose Buffer is being filled, and the transport, so both
        // live until the read ends. The check is copied because this function returns first.
        transport->Receive(result->Buffer, [result, check, transport](bool succeeded) {
            FirstBytesReceived(result, check, succeeded);
        });
    } else {
        // With all methods allowed (7), the preference decides: true encrypts, false stays plain.
        // With only the RC4 kinds (6), false still encrypts because plain is not allowed; with
        // PlainText alone (1), true still stays plain.
        const bool encrypt = check.PreferEncryption
                                 ? HasFlag(check.AllowedEncryption, AnyRC4)
                                 : !HasFlag(check.AllowedEncryption, EncryptionTypes::PlainText);
        if (encrypt)
            StartHandshake(result, std::make_shared<MseInitiator>(check.InfoHash, check.AllowedEncryption),
                           {});
        else
            Finish(result, nullptr);
    }
    // Armed last, when the step may already have ended on this thread or another.
    ArmTimeout(result, check.Timeout);
    return result;
}

std::vector<std::uint8_t> EncryptorFactory::EndCheckEncryption(const std::shared_ptr<AsyncResult>& result) {
    if (!result)
        throw Platform::ArgumentNullException("result");
    auto step = std::dynamic_pointer_cast<EncryptorAsyncResult>(result);
    if (!step)
        throw Platform::ArgumentException("Wrong IAsyncResult supplied", "result");
    // Throws when the step failed, so the peer keeps the ciphers and connection it had.
    step->WaitAndRethrow();
    // Empty when the step was started from a Check; the caller then reads the ciphers from the
    // result itself.
    if (auto& id = step->Id) {
        id->Encryptor = step->Encryptor;
        id->Decryptor = step->Decryptor;
        // Only while the peer still holds the connection the step ran on.
        auto replay = std::dynamic_pointer_cast<ReplayConnection>(step->Connection);
        if (replay && id->Connection == replay->Inner())
            id->Connection = replay;
    }
    return step->InitialData;
}

} // namespace Kelvane::Client::Encryption
