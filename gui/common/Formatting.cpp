/*
 * Builds display texts for byte counts, durations and percentages. Sizes are written piece by
 * piece into a fixed buffer that cuts what does not fit, and become a QString only at the end or
 * when a stored field differs. Durations are first reduced to a count and a resource key, which
 * the text form then looks up.
 */
#include "gui/common/Formatting.hpp"

#include "gui/common/Resources.hpp"

#include <QLocale>
#include <algorithm>
#include <charconv>

namespace Kelvane::GUI::Common {
namespace {

// The current locale's decimal point, made again only when the default
// locale changes.
QStringView DecimalPoint() {
    // Kept per thread, so no lock is needed; the returned view points into point and holds until a
    // later call on the same thread sees another default locale.
    thread_local QLocale locale;
    thread_local QString point = locale.decimalPoint();
    if (const QLocale current; current != locale) {
        locale = current;
        point = locale.decimalPoint();
    }
    return point;
}

// bytes / divisor to two decimals, rounded half away from zero, exactly.
void AppendTwoDecimals(ShortText& text, std::int64_t bytes, std::int64_t divisor) {
    const bool negative = bytes < 0;
    // 128 bits hold the negated smallest 64-bit value and the product with 100, so neither step
    // can overflow.
    const __int128 magnitude = negative ? -static_cast<__int128>(bytes) : static_cast<__int128>(bytes);
    const __int128 scaled = magnitude * 100;
    __int128 cents = scaled / divisor;
    // 6 bytes over 1024 give 600, quotient 0 and remainder 600; doubled, 1200 reaches 1024, so the
    // result is 0.01. 5 bytes leave 500, doubled 1000, and stay 0.00.
    if ((scaled % divisor) * 2 >= divisor)
        ++cents;
    // Checked after rounding, so -5 bytes show as 0.00 kB and not as -0.00 kB.
    if (negative && cents != 0)
        text.Append(QLatin1StringView("-"));
    text.AppendNumber(static_cast<long long>(cents / 100));
    text.Append(DecimalPoint());
    text.AppendNumber(static_cast<int>(cents % 100), 2);
}

// Zero, negative counts and everything from 5 up take many, 22 included.
const char* UnitKey(std::int64_t count, const char* one, const char* few, const char* many) {
    if (count == 1)
        return one;
    if (count >= 2 && count <= 4)
        return few;
    return many;
}

} // namespace

void ShortText::Append(QStringView text) {
    const qsizetype n = std::min(text.size(), Capacity - size_);
    std::copy_n(text.utf16(), n, data_ + size_);
    size_ += n;
}

void ShortText::Append(QLatin1StringView text) {
    const qsizetype n = std::min(text.size(), Capacity - size_);
    // Widening through unsigned char keeps Latin-1 characters above 127 from being sign-extended
    // where char is signed.
    for (qsizetype i = 0; i < n; ++i)
        data_[size_ + i] = static_cast<unsigned char>(text[i].toLatin1());
    size_ += n;
}

void ShortText::AppendNumber(std::int64_t value, int minimumDigits) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    const auto length = static_cast<int>(end - digits);
    const bool negative = value < 0;
    if (negative)
        Append(QLatin1StringView("-"));
    // The sign is written before the zeros and is not counted as a digit: -5 with two digits
    // becomes -05.
    for (int i = length - (negative ? 1 : 0); i < minimumDigits; ++i)
        Append(QLatin1StringView("0"));
    Append(QLatin1StringView(digits + (negative ? 1 : 0), end));
}

bool ShortText::StoreIn(QString& field) const {
    // A null field (never set) differs from every text, the empty one too.
    if (!field.isNull() && View() == QStringView(field))
        return false;
    field = ToString();
    return true;
}

void Formatting::AppendSize(ShortText& text, std::int64_t bytes) {
    constexpr std::int64_t KiB = 1024;
    constexpr std::int64_t MiB = KiB * 1024;
    constexpr std::int64_t GiB = MiB * 1024;
    const double value = static_cast<double>(bytes);
    // Strictly greater, so exactly 1 GiB is still 1024.00 MB; negative sizes of any magnitude fall
    // through to kB.
    if (value > static_cast<double>(GiB)) {
        AppendTwoDecimals(text, bytes, GiB);
        text.Append(QLatin1StringView(" GB"));
    } else if (value > static_cast<double>(MiB)) {
        AppendTwoDecimals(text, bytes, MiB);
        text.Append(QLatin1StringView(" MB"));
    } else {
        AppendTwoDecimals(text, bytes, KiB);
        text.Append(QLatin1StringView(" kB"));
    }
}

QString Formatting::FormatSize(std::int64_t bytes) {
    ShortText text;
    AppendSize(text, bytes);
    return text.ToString();
}

std::pair<std::int64_t, QString> Formatting::TimeSpanParts(std::chrono::milliseconds duration) {
    const auto [count, key] = TimeSpanUnit(duration);
    return {count, QString::fromLatin1(key)};
}

std::pair<std::int64_t, const char*> Formatting::TimeSpanUnit(std::chrono::milliseconds duration) {
    const std::int64_t totalSeconds = duration.count() / 1000;
    const std::int64_t days = totalSeconds / 86400;
    const std::int64_t hours = (totalSeconds / 3600) % 24;
    const std::int64_t minutes = (totalSeconds / 60) % 60;
    const std::int64_t seconds = totalSeconds % 60;
    // To the nearest whole unit, a half rounded up (90 s is "2 minutes"); the
    // next part is whole, so 89.9 s is 89 s and "1 minute".
    if (days >= 1) {
        // The key follows the rounded count: 1 day 12 h counts as 2 and takes Dates_Days_2_4.
        const std::int64_t count = days + (hours >= 12 ? 1 : 0);
        return {count, UnitKey(count, "Dates_Day", "Dates_Days_2_4", "Dates_Days")};
    }
    if (hours >= 1) {
        // The rounded count is not carried into a larger unit: 23 h 40 min gives 24 hours, not 1
        // day.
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
    const auto [count, key] = TimeSpanUnit(duration);
    return QStringLiteral("%1 %2").arg(count).arg(Resources::GetString(QLatin1StringView(key)));
}

QString Formatting::PercentString(int percent) {
    return percent < 0 ? QStringLiteral(" - ") : QString::number(percent);
}

} // namespace Kelvane::GUI::Common
