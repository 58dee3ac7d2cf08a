// How the process ends on SIGTERM and SIGINT: the first signal asks for a
// clean end (the owner saves everything and exits), and a watchdog ends the
// process anyway once the bound (5 s) has passed; a second signal ends it at
// once. Signals are taken by a thread of their own with sigwait, so no work
// ever runs inside a signal handler.
//
// Install must be called at the start of main, before any other thread
// exists: the signals are blocked in the calling thread and every thread made
// later inherits that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Kelvane::GUI {

class ShutdownSignals {
public:
    static constexpr int ExitCodeAfterBound = 124;
    static constexpr int ExitCodeSecondSignal = 130;

    // Once per process. bound: how long the clean end may take after the first signal.
    static void Install(std::chrono::milliseconds bound = std::chrono::seconds(5));
    // True once a signal (or RequestShutdown) asked for the end.
    static bool Requested();
    // Asks for the end from inside the process (the quit command): the same
    // bound applies.
    static void RequestShutdown();
    // Waits until the end is asked for or the time passes; true when asked.
    static bool WaitFor(std::chrono::milliseconds time);
    // The clean end is done: the watchdog stands down (the caller exits).
    static void Completed();
};

} // namespace Kelvane::GUI
