// The record of one operation in the begin/end style: a Begin operation makes
// one, the code that finishes the operation completes it (once), and the End
// operation waits for it and rethrows what failed. Connections, the encryption
// handshake, the web seed and the UDP tracker derive their own results from it
// to carry what the operation produced (a byte count, a decoded message...).
//
// Completing runs the callback on the completing thread (an I/O pool thread
// for the socket transports), after the waiters are released and never under
// the result's lock; at most once. Make results with std::make_shared: the
// callback receives the result itself.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace Kelvane::Client::Connections {

class AsyncResult : public std::enable_shared_from_this<AsyncResult> {
public:
    using Callback = std::function<void(const std::shared_ptr<AsyncResult>& result)>;

    // Not completed, no error. The callback may be empty.
    AsyncResult(Callback callback, std::any state);
    virtual ~AsyncResult();
    AsyncResult(const AsyncResult&) = delete;
    AsyncResult& operator=(const AsyncResult&) = delete;

    // The caller's state, handed back untouched.
    const std::any& AsyncState() const { return state_; }
    bool IsCompleted() const;
    bool CompletedSynchronously() const;
    std::exception_ptr StoredException() const;
    // Records a failure for the argument-less Complete().
    void SetStoredException(std::exception_ptr error);

    // Once only (later calls do nothing): stores the error (null: success),
    // marks the result completed, releases the waiters, then runs the callback.
    void Complete(std::exception_ptr error);
    // Completes with the error already stored, if any.
    void Complete();

    // Blocks until completed; returns at once when it already is. Never call it
    // on the engine loop for an operation that completes there.
    void Wait() const;
    // False when the time passed first.
    bool Wait(std::chrono::steady_clock::duration timeout) const;
    // The common body of every End operation: Wait, then rethrow the stored error.
    void WaitAndRethrow() const;

protected:
    // For a transport that keeps one result per direction and reuses it for
    // each operation (at most one is in flight): makes it new again, not
    // completed, with this callback and state. Only between operations, never
    // while one is pending or being waited for.
    void Rearm(Callback callback, std::any state);

private:
    Callback callback_;
    std::any state_;
    mutable std::mutex mutex_;
    mutable std::condition_variable completedChanged_;
    bool completed_ = false;
    bool completedSynchronously_ = false;
    std::exception_ptr error_;
};

} // namespace Kelvane::Client::Connections
