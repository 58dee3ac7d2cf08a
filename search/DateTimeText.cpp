/*
 * Turns feed date text into a DateTime by walking a cursor over it from left to right. Parse tries
 * the ISO reading first and the RFC 822 one after it, each with its own cursor starting at the
 * beginning. Both collect plain numbers through shared steps for the time and the zone, and Build
 * then checks the ranges and moves the result to UTC. A step that cannot read its part returns
 * absent or false, which ends that reading, and text left over after the zone does the same.
 */
#include "search/DateTimeText.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <string>

namespace Kelvane::SearchProviders {

namespace {

using namespace std::chrono;

// A read position in a text it does not own. Reads move it forward only; a failed Number keeps the
// digits it consumed, so a caller that wants to retry must save and restore the position itself.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    void SkipSpaces() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
    }
    bool Done() {
        SkipSpaces();
        return at == text.size();
    }
    bool Take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Reads at most maxDigits digits and leaves further ones for the next read, so "0530" gives 05
    // and then 30. The callers ask for nine at most, which fits an int.
    std::optional<int> Number(std::size_t minDigits, std::size_t maxDigits) {
        std::size_t digits = 0;
        int value = 0;
        // The cast matters: isdigit is undefined for negative char values, which non-ASCII bytes
        // can be.
        while (at < text.size() && digits < maxDigits && std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits < minDigits)
            return std::nullopt;
        return value;
    }
    // Returns the letters in lower case, so month and zone names compare in any case; empty when
    // no letter is next.
    std::string Word() {
        std::string word;
        while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at])))
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[at++]))));
        return word;
    }
};

// Only the first three letters count, so "jun" and "june" both give 6. The word must already be
// lower case, as Cursor::Word returns it.
std::optional<int> MonthNumber(const std::string& word) {
    static const std::array<const char*, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3)
        return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (word.compare(0, 3, names[i]) == 0)
            return static_cast<int>(i + 1);
    return std::nullopt;
}

// Minutes east of UTC for a zone, or absent when the text is no zone.
std::optional<int> ZoneOffset(Cursor& cursor) {
    cursor.SkipSpaces();
    // No zone gives offset 0, which leaves the time as written.
    if (cursor.at >= cursor.text.size())
        return 0;
    const char sign = cursor.text[cursor.at];
    if (sign == '+' || sign == '-') {
        ++cursor.at;
        auto hours = cursor.Number(2, 2);
        if (!hours)
            return std::nullopt;
        cursor.Take(':');
        auto minutes = cursor.Number(2, 2);
        if (!minutes || *hours > 23 || *minutes > 59)
            return std::nullopt;
        // "+05:30" and "+0530" both give 5 * 60 + 30 = 330.
        const int offset = *hours * 60 + *minutes;
        return sign == '-' ? -offset : offset;
    }
    const std::string word = cursor.Word();
    if (word == "gmt" || word == "ut" || word == "utc" || word == "z")
        return 0;
    if (word == "est")
        return -5 * 60;
    if (word == "edt")
        return -4 * 60;
    if (word == "cst")
        return -6 * 60;
    if (word == "cdt")
        return -5 * 60;
    if (word == "mst")
        return -7 * 60;
    if (word == "mdt")
        return -6 * 60;
    if (word == "pst")
        return -8 * 60;
    if (word == "pdt")
        return -7 * 60;
    return std::nullopt;
}

// The offset is subtracted because it counts east of UTC: 10:23 at +330 minutes becomes 04:53.
// Second 60 is let through for leap seconds and carries into the next minute.
std::optional<DateTime> Build(int year, int month, int day, int hour, int minute, int second,
                              int offsetMinutes) {
    const auto midnight = DateTimeText::Midnight(year, month, day);
    if (!midnight || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    return *midnight + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
}

// hh:mm[:ss]
bool ReadTime(Cursor& cursor, int& hour, int& minute, int& second) {
    auto h = cursor.Number(1, 2);
    if (!h || !cursor.Take(':'))
        return false;
    auto m = cursor.Number(2, 2);
    if (!m)
        return false;
    hour = *h;
    minute = *m;
    second = 0;
    if (cursor.Take(':')) {
        auto s = cursor.Number(2, 2);
        if (!s)
            return false;
        second = *s;
        if (cursor.Take('.'))
            cursor.Number(1, 9);
    }
    return true;
}

std::optional<DateTime> ParseRfc822(std::string_view text) {
    Cursor cursor{text};
    cursor.SkipSpaces();
    // An optional day name and comma.
    const std::size_t start = cursor.at;
    const std::string dayName = cursor.Word();
    if (!dayName.empty()) {
        // Without the comma the cursor goes back to the word, and the day number below then fails
        // on its first letter.
        if (!cursor.Take(','))
            cursor.at = start;
    }
    cursor.SkipSpaces();
    auto day = cursor.Number(1, 2);
    if (!day)
        return std::nullopt;
    cursor.SkipSpaces();
    // The optional dashes also admit "15-Jun-2014".
    cursor.Take('-');
    const auto month = MonthNumber(cursor.Word());
    if (!month)
        return std::nullopt;
    cursor.SkipSpaces();
    cursor.Take('-');
    auto year = cursor.Number(2, 4);
    if (!year)
        return std::nullopt;
    // Two-digit years split at 50: 49 becomes 2049 and 50 becomes 1950.
    if (*year < 100)
        *year += *year < 50 ? 2000 : 1900;
    int hour = 0, minute = 0, second = 0;
    cursor.SkipSpaces();
    // A date alone keeps midnight, but anything after it must start with a time.
    if (!cursor.Done() && !ReadTime(cursor, hour, minute, second))
        return std::nullopt;
    const auto offset = ZoneOffset(cursor);
    if (!offset || !cursor.Done())
        return std::nullopt;
    return Build(*year, *month, *day, hour, minute, second, *offset);
}

std::optional<DateTime> ParseIso(std::string_view text) {
    Cursor cursor{text};
    cursor.SkipSpaces();
    auto year = cursor.Number(4, 4);
    if (!year || !cursor.Take('-'))
        return std::nullopt;
    auto month = cursor.Number(1, 2);
    if (!month || !cursor.Take('-'))
        return std::nullopt;
    auto day = cursor.Number(1, 2);
    if (!day)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (cursor.Done())
        return Build(*year, *month, *day, 0, 0, 0, 0);
    if (!cursor.Take('T') && !cursor.Take('t'))
        cursor.SkipSpaces();
    if (!ReadTime(cursor, hour, minute, second))
        return std::nullopt;
    const auto offset = ZoneOffset(cursor);
    if (!offset || !cursor.Done())
        return std::nullopt;
    return Build(*year, *month, *day, hour, minute, second, *offset);
}

} // namespace

std::optional<DateTime> DateTimeText::Midnight(int year, int month, int day) {
    // Checked before the casts below, since chrono's day and month hold only small unsigned
    // values.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month lacks, such as 30 February.
    if (!date.ok())
        return std::nullopt;
    return DateTime(sys_days(date));
}

std::optional<DateTime> DateTimeText::Parse(std::string_view text) {
    if (auto parsed = ParseIso(text))
        return parsed;
    return ParseRfc822(text);
}

// Adds the zone's offset to the Unix time, so the result reads as the local clock: at UTC+2, 7200
// seconds are added.
DateTime LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return DateTime(seconds(static_cast<long long>(now) + local.tm_gmtoff));
}

} // namespace Kelvane::SearchProviders
