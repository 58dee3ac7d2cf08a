/*
 * Compares the disk queue's length with a limit on every request, whatever the amount. A refusal
 * starts a timer loop that looks at the queue until there is room and then calls back. The limiter
 * and the pending timer handler share the Watch, so it outlives the limiter while a check is
 * pending.
 */
#include "engine/client/rates/DiskWriterLimiter.hpp"

#include "platform/Exceptions.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <utility>

namespace Kelvane::Client {

struct DiskWriterLimiter::Watch {
    std::function<std::size_t()> queuedWrites;
    std::function<void()> roomAgain;
    std::atomic<bool> watching{false};

    static void Check(const std::shared_ptr<Watch>& self, const std::shared_ptr<asio::steady_timer>& timer) {
        timer->expires_after(RoomCheckInterval);
        // The handler holds the timer as well, since destroying it would cancel the wait.
        timer->async_wait([self, timer](const std::error_code& error) {
            if (error)
                return;
            try {
                if (self->queuedWrites() >= QueueLimit) {
                    Check(self, timer);
                    return;
                }
                // Cleared first: a read refused from here on starts a new watch.
                self->watching = false;
                self->roomAgain();
            } catch (...) {
                // Cleared here too, or a throwing callback would keep later refusals from starting
                // a watch.
                self->watching = false;
                Platform::LogCurrentFailure("Disk writer limiter: ");
            }
        });
    }
};

DiskWriterLimiter::DiskWriterLimiter(std::function<std::size_t()> queuedWrites,
                                     std::function<void()> roomAgain)
    : watch_(std::make_shared<Watch>()) {
    if (!queuedWrites)
        throw Platform::ArgumentNullException("queuedWrites");
    watch_->queuedWrites = std::move(queuedWrites);
    watch_->roomAgain = std::move(roomAgain);
}

bool DiskWriterLimiter::TryProcess(int) {
    if (watch_->queuedWrites() < QueueLimit)
        return true;
    // The exchange lets only one of several threads refused together start the timer loop.
    if (watch_->roomAgain && !watch_->watching.exchange(true)) {
        try {
            Watch::Check(watch_,
                         std::make_shared<asio::steady_timer>(Platform::IoPool::Instance().Context()));
        } catch (...) {
            // Without the watch the reads wait for NetworkIO's own retry.
            watch_->watching = false;
            Platform::LogCurrentFailure("Disk writer limiter: ");
        }
    }
    return false;
}

} // namespace Kelvane::Client
