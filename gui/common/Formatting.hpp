// The texts the torrent list and other pages show for sizes, durations and
// percentages. Sizes: kB up to 1 MiB, MB up to 1 GiB, GB above, two decimals
// in exact decimal arithmetic (half away from zero), the current locale's
// decimal point. Durations: one count and one unit word, the unit chosen from
// the largest non-zero part, rounded to the nearest whole unit by the next
// part (a half up: 90 s is "2 minutes").
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>

namespace Kelvane::GUI::Common {

class Formatting {
public:
    // "0.50 kB", "1024.00 MB", "1.00 GB".
    static QString FormatSize(std::int64_t bytes);
    // "{count} {unit}" with the unit's resource text ("2 minutes").
    static QString TimeSpanText(std::chrono::milliseconds duration);
    // The count and the unit's resource key TimeSpanText uses.
    static std::pair<std::int64_t, QString> TimeSpanParts(std::chrono::milliseconds duration);
    // " - " below 0, else the digits.
    static QString PercentString(int percent);
};

} // namespace Kelvane::GUI::Common
