// Seconds since 1970-01-01 00:00:00 UTC as a DateTime.
#pragma once

#include "search/DateTime.hpp"

#include <cstdint>

namespace Kelvane::SearchProviders {

class UnixTime {
public:
    static DateTime ToDateTime(std::int64_t seconds) { return DateTime(std::chrono::seconds(seconds)); }
};

} // namespace Kelvane::SearchProviders
