#include "platform/TaskExtensions.hpp"

#include "platform/ExceptionExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

namespace Kelvane::Platform {

void TaskExtensions::ReportRunSafeFailure(const std::exception_ptr& failure) noexcept {
    try {
        auto& log = Framework::Log::VidavOvudaDirovo::Log;
        log.Critical("Task.RunSafe exception");
        log.Critical(ExceptionExtensions::GetFullText(failure));
    } catch (...) {
        // Building the text ran out of memory; the failure stays unreported.
    }
}

} // namespace Kelvane::Platform
