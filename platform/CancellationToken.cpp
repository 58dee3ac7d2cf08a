/*
 * Keeps the cancelled flag and the callback map in one state shared by a source and its tokens,
 * and Cancel moves the map out under the lock to run it in id order afterwards, when Unregister
 * can no longer hold a callback back.
 */
#include "platform/CancellationToken.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace Kelvane::Platform {

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    Registration lastId = 0;
    std::map<Registration, std::function<void()>> callbacks;
};

bool CancellationToken::IsCancellationRequested() const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancellationToken::Registration CancellationToken::Register(std::function<void()> callback) const {
    if (!state_ || !callback)
        return 0;
    {
        std::lock_guard lock(state_->mutex);
        // The test and the insert share one lock, so a callback either enters the map before
        // Cancel empties it or runs at once below.
        if (!state_->cancelled) {
            // The first id is 1, which keeps 0 free to mean that nothing was kept.
            const Registration id = ++state_->lastId;
            state_->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancellationToken::Unregister(Registration registration) const {
    if (!state_ || registration == 0)
        return;
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(registration);
}

CancellationTokenSource::CancellationTokenSource() : state_(std::make_shared<CancellationToken::State>()) {}

void CancellationTokenSource::Cancel() {
    std::map<CancellationToken::Registration, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled)
            return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, callback] : callbacks)
        callback();
}

} // namespace Kelvane::Platform
