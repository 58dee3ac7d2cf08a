// Co-operative cancellation: a CancellationTokenSource hands out tokens, and
// code that waits (TaskExtensions::WithTimeout) or loops checks its token or
// registers a callback on it. Cancelling runs the callbacks once, on the
// cancelling thread, with no lock held. A default token is never cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Kelvane::Platform {

class CancellationToken {
public:
    using Registration = std::uint64_t;

    CancellationToken() = default;

    bool IsCancellationRequested() const;
    bool CanBeCanceled() const { return state_ != nullptr; }

    // Calls the function once the source is cancelled, at once when it already
    // is. The returned id (0 when nothing was kept) undoes it.
    Registration Register(std::function<void()> callback) const;
    void Unregister(Registration registration) const;

private:
    friend class CancellationTokenSource;
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancellationTokenSource {
public:
    CancellationTokenSource();

    CancellationToken Token() const { return CancellationToken(state_); }
    bool IsCancellationRequested() const { return Token().IsCancellationRequested(); }

    // The first call runs every registered callback; later calls do nothing.
    void Cancel();

private:
    std::shared_ptr<CancellationToken::State> state_;
};

} // namespace Kelvane::Platform
