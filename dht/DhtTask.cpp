/*
 * Ends a task at most once, setting its flags before raising Completed so handlers see it
 * finished.
 */
#include "dht/DhtTask.hpp"

#include "platform/LogFailure.hpp"

namespace Kelvane::Dht {

void DhtTask::RaiseComplete() {
    if (completed_)
        return;
    completed_ = true;
    active_ = false;
    try {
        Completed.Raise();
    } catch (...) {
        Platform::LogCurrentFailure("A DHT task's Completed handler failed: ");
    }
}

} // namespace Kelvane::Dht
