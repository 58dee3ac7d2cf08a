// The date and time of a search result: a civil date and time to the second
// (the site's own clock; UTC where the site gives a zone or a Unix time).
// A row with no date holds MinDateTime(), 0001-01-01 00:00:00.
#pragma once

#include <chrono>
#include <functional>

namespace Kelvane::SearchProviders {

using DateTime = std::chrono::sys_seconds;

inline DateTime MinDateTime() {
    using namespace std::chrono;
    return DateTime(sys_days(year(1) / January / 1));
}

// The current local wall-clock time, as a civil DateTime; providers take a
// clock of this shape so tests can fix "now".
using Clock = std::function<DateTime()>;
DateTime LocalNow();

} // namespace Kelvane::SearchProviders
