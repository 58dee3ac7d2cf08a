/*
 * Turns a signal or an in-process request into one shared "requested" flag that the owner waits
 * on, and limits how long the end may take. Install starts a detached thread that receives the
 * signals; Request sets the flag and starts the watchdog thread. Completed must be called within
 * the bound, or the watchdog ends the process.
 */
#include "app/ShutdownSignals.hpp"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace Kelvane::GUI {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> requested{false};
    std::atomic<bool> completed{false};
    std::chrono::milliseconds bound{5000};
    bool watchdogStarted = false;
};

// The object is not destroyed, because the detached threads may still use it while the process
// exits.
State& Shared() {
    static State* state = new State();
    return *state;
}

void StartWatchdog() {
    auto& state = Shared();
    {
        // Test and set share one lock, so repeated requests start a single watchdog.
        std::lock_guard lock(state.mutex);
        if (state.watchdogStarted)
            return;
        state.watchdogStarted = true;
    }
    std::thread([] {
        auto& s = Shared();
        std::unique_lock lock(s.mutex);
        // The condition is tested before sleeping too, so a Completed that came before this thread
        // started is not missed.
        if (!s.changed.wait_for(lock, s.bound, [&] { return s.completed.load(); })) {
            // The save did not end in time: end without it. Every file is
            // replaced by rename, so what was cut leaves the old file.
            static const char message[] = "Shutdown took too long; exiting\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(ShutdownSignals::ExitCodeAfterBound);
        }
    }).detach();
}

void Request() {
    auto& state = Shared();
    {
        // Set under the mutex, so a waiter cannot test the flag, miss the notification and then
        // sleep.
        std::lock_guard lock(state.mutex);
        state.requested.store(true);
    }
    state.changed.notify_all();
    StartWatchdog();
}

} // namespace

void ShutdownSignals::Install(std::chrono::milliseconds bound) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    Shared().bound = bound;
    // Both signals are blocked so that they stay pending for sigwait instead of ending the process
    // by default.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        ::pthread_setname_np(::pthread_self(), "Signals");
        int signals = 0;
        for (;;) {
            int received = 0;
            if (::sigwait(&set, &received) != 0)
                continue;
            // A first signal also ends the process at once when RequestShutdown has already asked
            // for the end.
            if (++signals > 1 || Requested())
                ::_exit(ExitCodeSecondSignal);
            Request();
        }
    }).detach();
}

bool ShutdownSignals::Requested() {
    return Shared().requested.load();
}

void ShutdownSignals::RequestShutdown() {
    Request();
}

bool ShutdownSignals::WaitFor(std::chrono::milliseconds time) {
    auto& state = Shared();
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, time, [&] { return state.requested.load(); });
}

void ShutdownSignals::Completed() {
    auto& state = Shared();
    {
        std::lock_guard lock(state.mutex);
        state.completed.store(true);
    }
    state.changed.notify_all();
}

} // namespace Kelvane::GUI
