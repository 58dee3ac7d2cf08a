// A small thread-safe event: handlers subscribe and get a token back, and
// raising calls a snapshot of the handlers, so a handler may unsubscribe
// itself (or others) while the event is being raised. No lock is held while a
// handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Kelvane::Platform {

template <typename... Args> class Event {
public:
    using Handler = std::function<void(Args...)>;
    using Token = std::uint64_t;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    Token Subscribe(Handler handler) {
        std::lock_guard lock(mutex_);
        const Token token = ++lastToken_;
        auto next = std::make_shared<List>(*handlers_);
        next->emplace_back(token, std::make_shared<Handler>(std::move(handler)));
        handlers_ = std::move(next);
        return token;
    }

    // Returns whether the token was subscribed.
    bool Unsubscribe(Token token) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>();
        next->reserve(handlers_->size());
        bool found = false;
        for (const auto& entry : *handlers_) {
            if (entry.first == token)
                found = true;
            else
                next->push_back(entry);
        }
        handlers_ = std::move(next);
        return found;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        handlers_ = std::make_shared<List>();
    }

    bool Empty() const {
        std::lock_guard lock(mutex_);
        return handlers_->empty();
    }

    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return handlers_->size();
    }

    // Calls every handler subscribed when Raise began, in order of subscription;
    // a handler unsubscribed meanwhile by another handler is skipped.
    void Raise(Args... args) const {
        std::shared_ptr<const List> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = handlers_;
        }
        for (const auto& entry : *snapshot) {
            if (!IsSubscribed(entry.first))
                continue;
            (*entry.second)(args...);
        }
    }

    void operator()(Args... args) const { Raise(std::forward<Args>(args)...); }

private:
    using List = std::vector<std::pair<Token, std::shared_ptr<Handler>>>;

    bool IsSubscribed(Token token) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : *handlers_)
            if (entry.first == token)
                return true;
        return false;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const List> handlers_ = std::make_shared<List>();
    Token lastToken_ = 0;
};

} // namespace Kelvane::Platform
