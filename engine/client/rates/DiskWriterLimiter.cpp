#include "engine/client/rates/DiskWriterLimiter.hpp"

#include "platform/Exceptions.hpp"

#include <utility>

namespace Kelvane::Client {

DiskWriterLimiter::DiskWriterLimiter(std::function<std::size_t()> queuedWrites)
    : queuedWrites_(std::move(queuedWrites)) {
    if (!queuedWrites_)
        throw Platform::ArgumentNullException("queuedWrites");
}

bool DiskWriterLimiter::TryProcess(int) {
    return queuedWrites_() < QueueLimit;
}

} // namespace Kelvane::Client
