// The texts the torrent list and other pages show for sizes, durations and
// percentages. Sizes: kB up to 1 MiB, MB up to 1 GiB, GB above, two decimals
// in exact decimal arithmetic (half away from zero), the current locale's
// decimal point. Durations: one count and one unit word, the unit chosen from
// the largest non-zero part, rounded to the nearest whole unit by the next
// part (a half up: 90 s is "2 minutes").
#pragma once

#include <QString>
#include <QStringView>
#include <chrono>
#include <cstdint>
#include <utility>

namespace Kelvane::GUI::Common {

// A short text built on the stack: the list's rows remake their texts on
// every tick and compare them with what they show, so an unchanged text costs
// no allocation. Longer texts than the capacity are cut (none of the texts
// built here comes near it).
class ShortText {
public:
    static constexpr qsizetype Capacity = 96;
    void Append(QStringView text);
    void Append(QLatin1StringView text);
    void AppendNumber(std::int64_t value, int minimumDigits = 1);
    QStringView View() const { return QStringView(data_, size_); }
    QString ToString() const { return View().toString(); }
    // Stores the text in field when it differs; true when it did.
    bool StoreIn(QString& field) const;

private:
    char16_t data_[Capacity];
    qsizetype size_ = 0;
};

class Formatting {
public:
    // "0.50 kB", "1024.00 MB", "1.00 GB".
    static QString FormatSize(std::int64_t bytes);
    // The same text, appended.
    static void AppendSize(ShortText& text, std::int64_t bytes);
    // "{count} {unit}" with the unit's resource text ("2 minutes").
    static QString TimeSpanText(std::chrono::milliseconds duration);
    // The count and the unit's resource key TimeSpanText uses.
    static std::pair<std::int64_t, QString> TimeSpanParts(std::chrono::milliseconds duration);
    // The same with the key as a static text, made without allocating.
    static std::pair<std::int64_t, const char*> TimeSpanUnit(std::chrono::milliseconds duration);
    // " - " below 0, else the digits.
    static QString PercentString(int percent);
};

} // namespace Kelvane::GUI::Common
