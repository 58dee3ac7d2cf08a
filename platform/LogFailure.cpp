#include "platform/LogFailure.hpp"

#include "platform/ExceptionExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <exception>
#include <string>

namespace Kelvane::Platform {

void LogCurrentFailure(std::string_view prefix) noexcept {
    try {
        // The full text, as every log line of a failure carries it: type,
        // message and the inner failures.
        Framework::Log::VidavOvudaDirovo::Log.Critical(
            std::string(prefix) + ExceptionExtensions::GetFullText(std::current_exception()));
    } catch (...) {
        // Out of memory while reporting: nothing sensible is left to do.
    }
}

} // namespace Kelvane::Platform
