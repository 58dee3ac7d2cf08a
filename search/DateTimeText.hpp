// Dates as feeds print them, read without regard to the machine's locale:
// RFC 822 / 1123 ("Sun, 15 Jun 2014 10:23:45 +0000", zone names GMT, UT, Z
// and the US ones, or none) and ISO 8601 ("2014-06-15T10:23:45Z",
// "2014-06-15 10:23:45", "2014-06-15"). A text with a zone is moved to UTC;
// one without is kept as written.
#pragma once

#include "search/DateTime.hpp"

#include <optional>
#include <string_view>

namespace Kelvane::SearchProviders {

class DateTimeText {
public:
    static std::optional<DateTime> Parse(std::string_view text);

    // The DateTime of that calendar day at midnight; absent for an impossible day.
    static std::optional<DateTime> Midnight(int year, int month, int day);
};

} // namespace Kelvane::SearchProviders
