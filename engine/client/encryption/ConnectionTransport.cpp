#include "engine/client/encryption/ConnectionTransport.hpp"

#include "engine/client/connections/IConnection.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client::Encryption {

using Connections::AsyncResult;

ConnectionTransport::ConnectionTransport(std::shared_ptr<Connections::IConnection> connection,
                                         std::span<const std::uint8_t> initialBytes)
    : connection_(std::move(connection)), initial_(initialBytes.begin(), initialBytes.end()) {
    if (!connection_)
        throw Platform::ArgumentNullException("socket");
}

void ConnectionTransport::Receive(std::span<std::uint8_t> buffer, Completion done) {
    const std::size_t fromInitial = std::min(buffer.size(), initial_.size() - initialOffset_);
    std::copy_n(initial_.begin() + static_cast<std::ptrdiff_t>(initialOffset_), fromInitial, buffer.begin());
    initialOffset_ += fromInitial;
    ReceiveMore(buffer.subspan(fromInitial), std::move(done));
}

void ConnectionTransport::Send(std::vector<std::uint8_t> bytes, Completion done) {
    SendMore(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), 0, std::move(done));
}

// The completions below run on the connection's threads: nothing may escape
// them, so a failure to start the next call is reported like a failed call.
void ConnectionTransport::ReceiveMore(std::span<std::uint8_t> rest, Completion done) noexcept {
    if (rest.empty()) {
        done(true);
        return;
    }
    auto self = shared_from_this();
    try {
        connection_->BeginReceive(rest,
                                  [self, rest, done](const std::shared_ptr<AsyncResult>& result) {
                                      const std::size_t read = self->Transferred(result, rest.size(), false);
                                      if (read == 0)
                                          done(false);
                                      else
                                          self->ReceiveMore(rest.subspan(read), done);
                                  },
                                  {});
    } catch (...) {
        done(false);
    }
}

void ConnectionTransport::SendMore(std::shared_ptr<std::vector<std::uint8_t>> bytes, std::size_t offset,
                                   Completion done) noexcept {
    if (offset == bytes->size()) {
        done(true);
        return;
    }
    auto self = shared_from_this();
    try {
        connection_->BeginSend(std::span<const std::uint8_t>(*bytes).subspan(offset),
                               [self, bytes, offset, done](const std::shared_ptr<AsyncResult>& result) {
                                   const std::size_t sent =
                                       self->Transferred(result, bytes->size() - offset, true);
                                   if (sent == 0)
                                       done(false);
                                   else
                                       self->SendMore(bytes, offset + sent, done);
                               },
                               {});
    } catch (...) {
        done(false);
    }
}

// 0 for a failure, a closed connection or a count the request cannot hold.
std::size_t ConnectionTransport::Transferred(const std::shared_ptr<AsyncResult>& result,
                                             std::size_t requested, bool send) noexcept {
    try {
        const int count = send ? connection_->EndSend(result) : connection_->EndReceive(result);
        if (count <= 0 || static_cast<std::size_t>(count) > requested)
            return 0;
        return static_cast<std::size_t>(count);
    } catch (...) {
        return 0;
    }
}

} // namespace Kelvane::Client::Encryption
