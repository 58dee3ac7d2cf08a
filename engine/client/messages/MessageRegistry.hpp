// A table of message creators indexed by a one-byte id, shared by the peer
// wire registry and the extension registry. Frames are decoded on several I/O
// threads at once, so a lookup is one atomic load: a registration publishes a
// new creator and keeps the one it replaced alive (registrations are few and
// happen at start-up), so a decoder never holds a creator that is freed.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"
#include "platform/Exceptions.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Kelvane::Client::Messages {

class MessageRegistry {
public:
    using Creator = PeerMessage::CreateMessage;

    MessageRegistry() = default;
    MessageRegistry(const MessageRegistry&) = delete;
    MessageRegistry& operator=(const MessageRegistry&) = delete;

    // An empty creator is an ArgumentNullException "creator".
    void Register(std::uint8_t id, Creator creator) {
        if (!creator)
            throw Platform::ArgumentNullException("creator");
        auto owned = std::make_unique<const Creator>(std::move(creator));
        std::lock_guard lock(mutex_);
        entries_[id].store(owned.get(), std::memory_order_release);
        owned_.push_back(std::move(owned));
    }

    // The creator of an id, or null.
    const Creator* Find(std::uint8_t id) const { return entries_[id].load(std::memory_order_acquire); }

private:
    std::array<std::atomic<const Creator*>, 256> entries_{};
    std::mutex mutex_;
    std::vector<std::unique_ptr<const Creator>> owned_;
};

} // namespace Kelvane::Client::Messages
