/*
 * Refuses while the predicate returns true, asking it anew on every call, so no pause state is
 * stored here.
 */
#include "engine/client/rates/PauseLimiter.hpp"

#include "platform/Exceptions.hpp"

#include <utility>

namespace Kelvane::Client {

PauseLimiter::PauseLimiter(std::function<bool()> isPaused) : isPaused_(std::move(isPaused)) {
    if (!isPaused_)
        throw Platform::ArgumentNullException("isPaused");
}

bool PauseLimiter::TryProcess(int) {
    return !isPaused_();
}

} // namespace Kelvane::Client
