/*
 * Treats a list of tasks as one completion by visiting them in the order they were added. Handles
 * and names sit in two parallel vectors, which AddHandle and Close change together so that
 * ToString can pair them by index.
 */
#include "engine/client/runtime/WaitHandleGroup.hpp"

#include <utility>

namespace Kelvane::Client {

namespace {

bool Signalled(const Platform::Task<>& handle) {
    return !handle.Valid() || handle.IsCompleted();
}

} // namespace

void WaitHandleGroup::AddHandle(Platform::Task<> handle, std::string name) {
    handles_.push_back(std::move(handle));
    names_.push_back(std::move(name));
}

bool WaitHandleGroup::WaitOne(std::chrono::milliseconds timeout) {
    // One deadline covers the whole group: with 100 ms, a first member that takes 60 leaves about
    // 40 for the next.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& handle : handles_) {
        if (Signalled(handle))
            continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        // With a timeout of 0 nothing is left here, so the first unfinished member ends the call
        // without blocking.
        if (left <= std::chrono::steady_clock::duration::zero() || !handle.WaitFor(left))
            return false;
    }
    return true;
}

bool WaitHandleGroup::WaitOne() {
    for (const auto& handle : handles_)
        if (handle.Valid())
            handle.Wait();
    return true;
}

void WaitHandleGroup::Close() {
    handles_.clear();
    names_.clear();
}

std::string WaitHandleGroup::ToString() const {
    std::string text;
    for (std::size_t i = 0; i < handles_.size(); ++i) {
        text +=
            "WaitHandle: " + names_[i] + ". State: " + (Signalled(handles_[i]) ? "Signalled" : "Unsignalled");
        text += '\n';
    }
    return text;
}

} // namespace Kelvane::Client
