#include "platform/LogFailure.hpp"

#include "platform/VidavOvudaDirovo.hpp"

#include <exception>
#include <string>

namespace Kelvane::Platform {

void LogCurrentFailure(std::string_view prefix) noexcept {
    try {
        std::string text(prefix);
        try {
            throw;
        } catch (const std::exception& e) {
            text += e.what();
        } catch (...) {
            text += "unknown exception";
        }
        Framework::Log::VidavOvudaDirovo::Log.Critical(text);
    } catch (...) {
        // Out of memory while reporting: nothing sensible is left to do.
    }
}

} // namespace Kelvane::Platform
