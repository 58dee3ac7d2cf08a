// Collects the messages written to VidavOvudaDirovo::Log at a level (Critical
// by default) while it lives, so a test can check what was logged. Other
// tests' background work may log too: look for lines of your own.
#pragma once

#include "platform/EventListener.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace Kelvane::Testing {

class LogCapture : public Framework::Log::EventListener {
public:
    explicit LogCapture(Framework::Log::EventLevel level = Framework::Log::EventLevel::Critical) {
        EnableEvents(Framework::Log::VidavOvudaDirovo::Log, level);
    }
    ~LogCapture() override { Dispose(); }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Index of the first line containing the text, or -1.
    int Find(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    // Waits until a line contains the text; false when the limit passed first.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

protected:
    void OnEventWritten(const Framework::Log::EventWrittenEventArgs& event) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(event.Message);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace Kelvane::Testing
