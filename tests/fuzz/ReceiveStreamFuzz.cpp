// The receive side of a peer connection: whatever bytes a peer sends, in reads
// of whatever size, are framed (length prefix, frame limit of the torrent,
// piece blocks into pooled buffers) and decoded on the I/O pool. The stream
// hands over the messages before a fault and then ends, and always ends once
// the peer has closed; each message it gives encodes and decodes again.
#include "tests/fuzz/MessageFuzzSupport.hpp"

#include "engine/client/ReceiveStream.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/client/messages/PeerMessage.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace Kelvane;

namespace {

// Holds the whole input from the start and answers each read at once with at
// most a chunk of it, then 0: the peer closed.
class InlineConnection : public Client::Connections::IConnection {
public:
    using AsyncResult = Client::Connections::AsyncResult;

    // A chunk of 0 is raised to 1, since reads of no bytes would look like a closed peer before
    // any input was delivered.
    InlineConnection(std::vector<std::uint8_t> bytes, std::size_t chunk)
        : bytes_(std::move(bytes)), chunk_(std::max<std::size_t>(chunk, 1)) {}

    std::vector<std::uint8_t> AddressBytes() const override { return {127, 0, 0, 1}; }
    bool CanReconnect() const override { return false; }
    bool IsIncoming() const override { return true; }
    std::optional<Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback, std::any) override {
        throw Platform::NotSupportedException("connected already");
    }
    void EndConnect(const std::shared_ptr<AsyncResult>&) override {}
    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer, AsyncResult::Callback callback,
                                              std::any state) override {
        auto result = std::make_shared<CountResult>(std::move(callback), std::move(state));
        // With 10 bytes left and a chunk of 4, reads into a large buffer give 4, 4, 2 and then 0.
        // position_ never passes bytes_.size(), so the unsigned subtraction cannot wrap.
        const std::size_t count = std::min({buffer.size(), bytes_.size() - position_, chunk_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
        position_ += count;
        // The count is stored before Complete, because whoever sees the completion may call
        // EndReceive and read it.
        result->count = static_cast<int>(count);
        result->Complete(nullptr);
        return result;
    }
    int EndReceive(const std::shared_ptr<AsyncResult>& result) override {
        result->WaitAndRethrow();
        // The unchecked cast holds because BeginReceive is the one method here that returns a
        // result; BeginConnect and BeginSend throw.
        return std::static_pointer_cast<CountResult>(result)->count;
    }
    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t>, AsyncResult::Callback,
                                           std::any) override {
        throw Platform::NotSupportedException("a receive-only connection");
    }
    int EndSend(const std::shared_ptr<AsyncResult>&) override { return 0; }
    const std::optional<Platform::Uri>& Uri() const override { return uri_; }
    void Dispose() override {}

private:
    struct CountResult : AsyncResult {
        using AsyncResult::AsyncResult;
        int count = 0;
    };

    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
    std::size_t chunk_;
    // Stays empty; it is a member because Uri() returns a reference.
    std::optional<Platform::Uri> uri_;
};

// Shared by the stream's callback and the target's loop, with count guarded by mutex. A counter
// rather than a flag lets the loop notice signals that arrive while it is busy with messages.
struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
};

} // namespace

HALVORN_FUZZ_TARGET(ReceiveStream) {
    Fuzz::Input input(data);
    const std::uint8_t flags = input.Byte();
    // The same byte picks the torrent and, by its top bit, the cipher: 0x80 is 128, and 128 % 3 =
    // 2 gives the torrent fetching metadata, while 0x81 gives none.
    const auto manager = Fuzz::ManagerFor(flags);
    // Ranges from 1 to 20000 bytes a read.
    const std::size_t chunk = 1 + input.UInt16() % 20000;
    auto bytes = input.Rest();
    std::shared_ptr<Client::Encryption::IEncryption> decryptor;
    if (flags & 0x80) {
        const std::array<std::uint8_t, 20> key{1, 2, 3, 4, 5};
        // RC4 advances its state as it runs, so the decryptor must be a second object starting
        // from the same key; it then recovers the input's own bytes.
        Client::Encryption::RC4(key).Encrypt(bytes);
        decryptor = std::make_shared<Client::Encryption::RC4>(key);
    }

    // The callback holds its own reference, so a late call still finds the mutex alive.
    auto signal = std::make_shared<Signal>();
    auto stream = Client::ReceiveStream::Start(std::make_shared<InlineConnection>(std::move(bytes), chunk),
                                               decryptor, nullptr, nullptr, manager, [signal] {
                                                   {
                                                       std::lock_guard lock(signal->mutex);
                                                       ++signal->count;
                                                   }
                                                   signal->changed.notify_all();
                                               });
    // One deadline covers the whole input, not each wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(signal->mutex);
            const bool woken =
                signal->changed.wait_until(lock, deadline, [&] { return signal->count != seen; });
            FUZZ_CHECK(woken && "the stream did not end after the peer closed");
            // Recorded under the lock and before Take: a signal raised during Take leaves count
            // different from seen, so the next wait returns at once. If count goes from 1 to 3
            // meanwhile, a single pass answers both.
            seen = signal->count;
        }
        std::vector<std::shared_ptr<Client::Messages::PeerMessage>> messages;
        // Called without the lock, so the callback is free to signal meanwhile.
        const bool open = stream->Take(messages);
        for (const auto& message : messages)
            Fuzz::CheckRoundTrip(*message, manager);
        // Tested after the messages are checked, since the Take that reports the end may also hand
        // over the last ones.
        if (!open)
            break;
    }
    stream->Stop();
}
