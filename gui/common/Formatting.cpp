#include "gui/common/Formatting.hpp"

#include "gui/common/Resources.hpp"

#include <QLocale>

namespace Kelvane::GUI::Common {
namespace {

// bytes / divisor to two decimals, rounded half away from zero, exactly.
QString TwoDecimals(std::int64_t bytes, std::int64_t divisor) {
    const bool negative = bytes < 0;
    const __int128 magnitude = negative ? -static_cast<__int128>(bytes) : static_cast<__int128>(bytes);
    const __int128 scaled = magnitude * 100;
    __int128 cents = scaled / divisor;
    if ((scaled % divisor) * 2 >= divisor)
        ++cents;
    const auto whole = static_cast<long long>(cents / 100);
    const auto fraction = static_cast<int>(cents % 100);
    QString text = negative && cents != 0 ? QStringLiteral("-") : QString();
    text += QString::number(whole);
    text += QLocale().decimalPoint();
    text += QStringLiteral("%1").arg(fraction, 2, 10, QLatin1Char('0'));
    return text;
}

QString UnitKey(std::int64_t count, const char* one, const char* few, const char* many) {
    if (count == 1)
        return QString::fromLatin1(one);
    if (count >= 2 && count <= 4)
        return QString::fromLatin1(few);
    return QString::fromLatin1(many);
}

} // namespace

QString Formatting::FormatSize(std::int64_t bytes) {
    constexpr std::int64_t KiB = 1024;
    constexpr std::int64_t MiB = KiB * 1024;
    constexpr std::int64_t GiB = MiB * 1024;
    const double value = static_cast<double>(bytes);
    if (value > static_cast<double>(GiB))
        return TwoDecimals(bytes, GiB) + QStringLiteral(" GB");
    if (value > static_cast<double>(MiB))
        return TwoDecimals(bytes, MiB) + QStringLiteral(" MB");
    return TwoDecimals(bytes, KiB) + QStringLiteral(" kB");
}

std::pair<std::int64_t, QString> Formatting::TimeSpanParts(std::chrono::milliseconds duration) {
    const std::int64_t totalSeconds = duration.count() / 1000;
    const std::int64_t days = totalSeconds / 86400;
    const std::int64_t hours = (totalSeconds / 3600) % 24;
    const std::int64_t minutes = (totalSeconds / 60) % 60;
    const std::int64_t seconds = totalSeconds % 60;
    // To the nearest whole unit, a half rounded up (90 s is "2 minutes"); the
    // next part is whole, so 89.9 s is 89 s and "1 minute".
    if (days >= 1) {
        const std::int64_t count = days + (hours >= 12 ? 1 : 0);
        return {count, UnitKey(count, "Dates_Day", "Dates_Days_2_4", "Dates_Days")};
    }
    if (hours >= 1) {
        const std::int64_t count = hours + (minutes >= 30 ? 1 : 0);
        return {count, UnitKey(count, "Dates_Hour", "Dates_Hours_2_4", "Dates_Hours")};
    }
    if (minutes >= 1) {
        const std::int64_t count = minutes + (seconds >= 30 ? 1 : 0);
        return {count, UnitKey(count, "Dates_Minute", "Dates_Minutes_2_4", "Dates_Minutes")};
    }
    return {seconds, UnitKey(seconds, "Dates_Second", "Dates_Seconds_2_4", "Dates_Seconds")};
}

QString Formatting::TimeSpanText(std::chrono::milliseconds duration) {
    const auto [count, key] = TimeSpanParts(duration);
    return QStringLiteral("%1 %2").arg(count).arg(Resources::GetString(key));
}

QString Formatting::PercentString(int percent) {
    return percent < 0 ? QStringLiteral(" - ") : QString::number(percent);
}

} // namespace Kelvane::GUI::Common
