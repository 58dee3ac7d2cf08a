/*
 * Builds each change of membership as a new array: a writer takes writeMutex_, copies the current
 * members, edits the copy and hands it to Publish. Readers load the pointer once per call and walk
 * that one array, so a change made meanwhile shows only in a later call. versions_ owns the
 * published arrays, which keeps the raw pointer in members_ valid while the group lives.
 */
#include "engine/client/rates/RateLimiterGroup.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client {

RateLimiterGroup::RateLimiterGroup() {
    std::lock_guard lock(writeMutex_);
    // An empty array is published rather than leaving members_ null, because the readers
    // dereference the pointer without a check.
    Publish({});
}

RateLimiterGroup::RateLimiterGroup(std::initializer_list<std::shared_ptr<IRateLimiter>> limiters) {
    for (const auto& limiter : limiters)
        if (!limiter)
            throw Platform::ArgumentNullException("limiter");
    std::lock_guard lock(writeMutex_);
    Publish(Members(limiters));
}

RateLimiterGroup::~RateLimiterGroup() = default;

void RateLimiterGroup::Publish(Members members) {
    auto next = std::make_unique<const Members>(std::move(members));
    // Release pairs with the readers' acquire: whoever sees the new pointer also sees the finished
    // array behind it.
    members_.store(next.get(), std::memory_order_release);
    versions_.push_back(std::move(next));
}

void RateLimiterGroup::Add(std::shared_ptr<IRateLimiter> limiter) {
    if (!limiter)
        throw Platform::ArgumentNullException("limiter");
    if (limiter.get() == this)
        throw Platform::ArgumentException("A limiter group cannot contain itself.", "limiter");
    std::lock_guard lock(writeMutex_);
    // Relaxed is enough here: members_ is stored only under this mutex, which already orders the
    // writers.
    Members next = *members_.load(std::memory_order_relaxed);
    next.push_back(std::move(limiter));
    Publish(std::move(next));
}

bool RateLimiterGroup::Remove(const std::shared_ptr<IRateLimiter>& limiter) {
    if (!limiter)
        throw Platform::ArgumentNullException("limiter");
    std::lock_guard lock(writeMutex_);
    Members next = *members_.load(std::memory_order_relaxed);
    auto it = std::find(next.begin(), next.end(), limiter);
    if (it == next.end())
        return false;
    next.erase(it);
    Publish(std::move(next));
    return true;
}

std::size_t RateLimiterGroup::Count() const {
    return members_.load(std::memory_order_acquire)->size();
}

bool RateLimiterGroup::Unlimited() const {
    const Members& members = *members_.load(std::memory_order_acquire);
    return std::all_of(members.begin(), members.end(), [](const auto& m) { return m->Unlimited(); });
}

bool RateLimiterGroup::TryProcess(int amount) {
    for (const auto& member : *members_.load(std::memory_order_acquire)) {
        if (member->Unlimited())
            continue;
        if (!member->TryProcess(amount))
            return false;
    }
    return true;
}

void RateLimiterGroup::UpdateChunks(int maxRate, int actualRate) {
    for (const auto& member : *members_.load(std::memory_order_acquire))
        member->UpdateChunks(maxRate, actualRate);
}

} // namespace Kelvane::Client
