#include "engine/client/connections/AsyncResult.hpp"

#include <utility>

namespace Kelvane::Client::Connections {

AsyncResult::AsyncResult(Callback callback, std::any state)
    : callback_(std::move(callback)), state_(std::move(state)) {}

AsyncResult::~AsyncResult() = default;

bool AsyncResult::IsCompleted() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

bool AsyncResult::CompletedSynchronously() const {
    std::lock_guard lock(mutex_);
    return completedSynchronously_;
}

std::exception_ptr AsyncResult::StoredException() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void AsyncResult::SetStoredException(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!completed_)
        error_ = std::move(error);
}

void AsyncResult::Rearm(Callback callback, std::any state) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    state_ = std::move(state);
    completed_ = false;
    completedSynchronously_ = false;
    error_ = nullptr;
}

void AsyncResult::Complete() {
    Complete(StoredException());
}

void AsyncResult::Complete(std::exception_ptr error) {
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        if (completed_)
            return;
        error_ = std::move(error);
        completed_ = true;
        // The callback runs once: take it so that what it captured is let go
        // as soon as it has run, even while the result itself lives on.
        callback = std::move(callback_);
        callback_ = nullptr;
    }
    completedChanged_.notify_all();
    if (callback) {
        // Held for the call: the callback may drop the last other reference.
        // A result not made by make_shared hands its callback a null pointer
        // rather than throwing out of the completing handler.
        auto self = weak_from_this().lock();
        callback(self);
    }
}

void AsyncResult::Wait() const {
    std::unique_lock lock(mutex_);
    completedChanged_.wait(lock, [this] { return completed_; });
}

bool AsyncResult::Wait(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return completedChanged_.wait_for(lock, timeout, [this] { return completed_; });
}

void AsyncResult::WaitAndRethrow() const {
    Wait();
    if (auto error = StoredException())
        std::rethrow_exception(error);
}

} // namespace Kelvane::Client::Connections
