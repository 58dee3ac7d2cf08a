#include "platform/Task.hpp"

#include "platform/ThreadPool.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace Kelvane::Platform {

namespace Detail {

void PostToPool(std::function<void()> work) {
    ThreadPool::Instance().Post(std::move(work));
}

// The timer lives on its own strand: starting, firing and cancelling are then
// never concurrent, whatever threads ask for them.
struct PoolTimer::State {
    explicit State(asio::io_context& context) : strand(asio::make_strand(context)), timer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;
};

PoolTimer PoolTimer::Start(std::chrono::milliseconds due, std::function<void()> onDue) {
    PoolTimer handle;
    handle.state_ = std::make_shared<State>(ThreadPool::Instance().Context());
    auto state = handle.state_;
    asio::post(state->strand, [state, due, onDue = std::move(onDue)]() mutable {
        state->timer.expires_after(due);
        state->timer.async_wait([state, onDue = std::move(onDue)](const std::error_code& error) {
            if (error)
                return;
            try {
                onDue();
            } catch (...) {
                // onDue completes a task source; it has nothing left to report to.
            }
        });
    });
    return handle;
}

void PoolTimer::Cancel() const {
    if (!state_)
        return;
    asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

} // namespace Detail

Task<void> Delay(std::chrono::milliseconds time) {
    TaskCompletionSource<void> source;
    Detail::PoolTimer::Start(time, [source] { source.TrySetResult(); });
    return source.GetTask();
}

} // namespace Kelvane::Platform
