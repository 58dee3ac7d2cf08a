// A hard time limit for one test: if the test is still running when the limit
// passes, the watchdog kills the child processes the test started (by pid)
// and ends the test process, so a hung peer or engine fails the run instead
// of stalling it. Leaving the scope in time disarms it.
#pragma once

#include "tests/support/ChildProcess.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace Kelvane::Testing {

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, limit, [this] { return disarmed_; }))
                return;
            std::fprintf(stderr, "watchdog: %s still running after %lld s; ending the test process\n",
                         what_.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            ChildProcess::KillAllStarted();
            std::_Exit(124);
        });
    }

    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::thread thread_;
};

} // namespace Kelvane::Testing
