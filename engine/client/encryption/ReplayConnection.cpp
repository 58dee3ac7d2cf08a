/*
 * Serves receives from the stored bytes until they run out, then passes them to the wrapped
 * connection. A non-empty receive is filled from one source, never both, and the type of its
 * result tells EndReceive which.
 */
#include "engine/client/encryption/ReplayConnection.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client::Encryption {

using Connections::AsyncResult;

class ReplayConnection::ReplayResult : public AsyncResult {
public:
    using AsyncResult::AsyncResult;
    int count = 0;
};

ReplayConnection::ReplayConnection(std::shared_ptr<Connections::IConnection> connection,
                                   std::vector<std::uint8_t> replayed)
    : inner_(std::move(connection)), replayed_(std::move(replayed)) {
    if (!inner_)
        throw Platform::ArgumentNullException("connection");
}

std::shared_ptr<AsyncResult> ReplayConnection::BeginReceive(std::span<std::uint8_t> buffer,
                                                            AsyncResult::Callback callback, std::any state) {
    if (Pending() == 0 || buffer.empty())
        return inner_->BeginReceive(buffer, std::move(callback), std::move(state));
    // The count may fall short of the buffer: 10 pending bytes and a buffer of 16 give 10, and the
    // caller must receive again for more.
    const std::size_t count = std::min(buffer.size(), Pending());
    std::copy_n(replayed_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
    offset_ += count;
    if (Pending() == 0) {
        std::vector<std::uint8_t>().swap(replayed_); // replayed once: free it
        // Pending() subtracts offset_ from the size, so it must return to 0 with the emptied
        // vector or the difference would wrap around.
        offset_ = 0;
    }
    auto result = std::make_shared<ReplayResult>(std::move(callback), std::move(state));
    // Set before Complete, so that whoever the completion wakes finds the final count.
    result->count = static_cast<int>(count);
    result->Complete(nullptr);
    return result;
}

int ReplayConnection::EndReceive(const std::shared_ptr<AsyncResult>& result) {
    if (auto replay = std::dynamic_pointer_cast<ReplayResult>(result)) {
        replay->WaitAndRethrow();
        return replay->count;
    }
    return inner_->EndReceive(result);
}

} // namespace Kelvane::Client::Encryption
