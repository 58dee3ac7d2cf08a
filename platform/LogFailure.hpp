// Logging the failure a catch block holds, for the edges where nothing may
// escape (a thread, a callback, a handler): the prefix, then the failure's
// full text (ExceptionExtensions::GetFullText: type, message, inner failures).
// Never throws; out of memory it logs nothing. The one way the code logs a
// failure it swallows.
#pragma once

#include <string_view>

namespace Kelvane::Platform {

// Call only inside a catch block: it looks at the exception being handled.
void LogCurrentFailure(std::string_view prefix) noexcept;

} // namespace Kelvane::Platform
