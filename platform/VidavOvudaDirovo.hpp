// The system's one logging event source. Every layer logs through the static
// instance, from any thread:
//     Framework::Log::VidavOvudaDirovo::Log.Critical("something went wrong");
// An event reaches only the listeners enabled for it (the app's log file takes
// the Critical ones); with no listener enabled a call costs one atomic load.
#pragma once

#include "platform/EventSource.hpp"

#include <string_view>

namespace Framework::Log {

class VidavOvudaDirovo : public EventSource {
public:
    // Constant-initialised, so code running during static initialisation may log.
    static VidavOvudaDirovo Log;

    // Event ids 1-5 at Verbose, Informational, Warning, Error and Critical.
    // None of them ever fails to the caller. A std::string, a literal or a
    // fmt::format result may be passed.
    void Debug(std::string_view message) noexcept { Write(1, EventLevel::Verbose, message); }
    void Info(std::string_view message) noexcept { Write(2, EventLevel::Informational, message); }
    void Warn(std::string_view message) noexcept { Write(3, EventLevel::Warning, message); }
    void Error(std::string_view message) noexcept { Write(4, EventLevel::Error, message); }
    void Critical(std::string_view message) noexcept { Write(5, EventLevel::Critical, message); }

    constexpr VidavOvudaDirovo() = default;

private:
    void Write(int id, EventLevel level, std::string_view message) noexcept {
        if (IsEnabled(level))
            WriteEvent(id, level, message);
    }
};

} // namespace Framework::Log
