// Log lines to standard error, when HALVORN_LOG_STDERR names a level
// ("warning", "info", ...): for running the app from a terminal and for the
// tests that watch it.
#pragma once

#include "platform/EventListener.hpp"

#include <string>

namespace Kelvane::GUI::Desktop {

class StderrLogListener : public Framework::Log::EventListener {
public:
    ~StderrLogListener() override { Dispose(); }
    // Enables itself for the app's log at the level the variable names;
    // nothing without it.
    void EnableFromEnvironment();

protected:
    void OnEventWritten(const Framework::Log::EventWrittenEventArgs& eventData) override;
};

} // namespace Kelvane::GUI::Desktop
