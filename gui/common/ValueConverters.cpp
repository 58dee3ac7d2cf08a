/*
 * Turns loosely typed variants into the texts, colours, numbers and flags a page shows. Many of
 * the converters test the variant's exact type first and give a neutral result, such as an empty
 * text, white or the unchanged input, when it does not fit; DateTime, SelectedItemBrush and
 * BooleanToGridLength can throw instead. The converters keep no state between calls.
 * ConverterChain feeds a value through a list of such functions, each taking the previous one's
 * result.
 */
#include "gui/common/ValueConverters.hpp"

#include "engine/common/TorrentState.hpp"
#include "gui/common/Formatting.hpp"
#include "gui/common/InvalidCastException.hpp"
#include "gui/common/Resources.hpp"
#include "platform/Exceptions.hpp"

#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace Kelvane::GUI::Common {
namespace {

// Tests the stored type, not whether the value could be converted: a double 5.0 or the text "5" is
// not an integer here.
bool IsInteger(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

std::optional<int> ParseInt(const QVariant& parameter) {
    if (!parameter.isValid() || parameter.isNull())
        return std::nullopt;
    bool ok = false;
    // Goes through text so that a number and a numeric string such as " 12 " are both accepted.
    const int value = parameter.toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

bool ValueConverters::BooleanNegation(const QVariant& value) {
    // A value that is not a bool, a missing one included, counts as false and so negates to true.
    return value.typeId() == QMetaType::Bool ? !value.toBool() : true;
}

bool ValueConverters::BooleanToVisibility(const QVariant& value) {
    return value.typeId() == QMetaType::Bool && value.toBool();
}

// Cuts to the first characters and marks the cut: "abcdef" with 3 gives "abc..", so the result is
// two characters longer than the limit. Without a usable limit, or when the text fits, the
// original variant comes back with its type unchanged.
QVariant ValueConverters::StringTruncate(const QVariant& value, const QVariant& parameter) {
    const auto length = ParseInt(parameter);
    if (!length || value.isNull() || !value.isValid() || *length < 0)
        return value;
    const QString text = value.toString();
    if (text.size() <= *length)
        return value;
    return text.left(*length) + QStringLiteral("..");
}

// Keeps the end of the text instead: "abcdef" with 3 gives "...def".
QVariant ValueConverters::ReverseStringTruncate(const QVariant& value, const QVariant& parameter) {
    const auto length = ParseInt(parameter);
    if (!length || value.isNull() || !value.isValid() || *length < 0)
        return value;
    const QString text = value.toString();
    if (text.size() <= *length)
        return value;
    return QStringLiteral("...") + text.right(*length);
}

QString ValueConverters::FileSize(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return Formatting::FormatSize(0);
    if (!IsInteger(value))
        return QString();
    return Formatting::FormatSize(value.toLongLong());
}

QString ValueConverters::TransferSpeed(const QVariant& value) {
    // Repeats FileSize's type test, because an unsupported value would otherwise show as a bare
    // "/s". Null passes and is shown as a speed of zero.
    if (value.isValid() && !value.isNull() && !IsInteger(value))
        return QString();
    return FileSize(value) + QStringLiteral("/s");
}

QString ValueConverters::PriorityText(Kelvane::Common::Priority priority) {
    using Kelvane::Common::Priority;
    switch (priority) {
    case Priority::DoNotDownload:
        return Resources::GetString("PriorityDoNotDownload");
    case Priority::Low:
        return Resources::GetString("PriorityLow");
    case Priority::Normal:
        return Resources::GetString("PriorityNormal");
    case Priority::High:
        return Resources::GetString("PriorityHigh");
    case Priority::Immediate:
        return Resources::GetString("PriorityImmediate");
    default:
        return QString();
    }
}

QString ValueConverters::PriorityValue(const QVariant& value) {
    // Null becomes 0, and so does text that is not a number, since toInt then returns 0. The
    // result is whatever text the priority numbered 0 has.
    const int number = value.isNull() || !value.isValid() ? 0 : value.toInt();
    return PriorityText(static_cast<Kelvane::Common::Priority>(number));
}

QString ValueConverters::DateTime(const QVariant& value) {
    if (value.typeId() != QMetaType::QDateTime && value.typeId() != QMetaType::QDate)
        throw InvalidCastException("The value is not a date and time");
    // Formats in the default locale; toDate drops the time of day.
    return QLocale().toString(value.toDate(), QLocale::ShortFormat);
}

double ValueConverters::Volume(const QVariant& value) {
    return value.toDouble() * 100.0;
}
double ValueConverters::VolumeBack(const QVariant& value) {
    return value.toDouble() / 100.0;
}

QString ValueConverters::SliderValue(const QVariant& value) {
    // Rounds before splitting, so a carry reaches the minutes: 59.6 becomes 60 and shows as
    // "01:00". 3725 gives 1 hour, 2 minutes and 5 seconds, "01:02:05".
    const auto total = static_cast<long long>(std::llround(value.toDouble()));
    const long long hours = total / 3600;
    const long long minutes = (total / 60) % 60;
    const long long seconds = total % 60;
    if (hours >= 1)
        return QStringLiteral("%1:%2:%3")
            .arg(hours, 2, 10, QLatin1Char('0'))
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2")
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

QColor ValueConverters::SelectedItemBrush(const QVariant& value, const QColor& selected) {
    if (value.typeId() != QMetaType::Bool)
        throw InvalidCastException("The value is not a bool");
    return value.toBool() ? selected : QColor(76, 76, 76);
}

// Adds the parameter to the value and stops at zero: 3 with "-5" gives 0. The value's type picks
// the arithmetic, so a double with "2" is added as a double, while an int with "1.5" matches
// neither branch and is returned unchanged.
QVariant ValueConverters::PositiveAddition(const QVariant& value, const QVariant& parameter) {
    const QString text = parameter.toString().trimmed();
    bool ok = false;
    const int integer = text.toInt(&ok);
    if (ok && value.typeId() == QMetaType::Int)
        return std::max(integer + value.toInt(), 0);
    const double real = text.toDouble(&ok);
    if (ok && value.typeId() == QMetaType::Double)
        return std::max(real + value.toDouble(), 0.0);
    return value;
}

bool ValueConverters::NonEmptyStringToBoolean(const QVariant& value) {
    return value.typeId() == QMetaType::QString && !value.toString().trimmed().isEmpty();
}

QColor ValueConverters::PeerAvailabilityToColor(const QVariant& value, const QVariant& parameter) {
    const QColor white(Qt::white);
    if (parameter.typeId() != QMetaType::QString || value.typeId() != QMetaType::Int)
        return white;
    const QStringList parts = parameter.toString().split(u',');
    if (parts.size() != 2)
        return white;
    // Parts that are not numbers are left out, so the size test below also rejects input such as
    // "2,x".
    std::vector<int> thresholds;
    for (const QString& part : parts) {
        bool ok = false;
        const int number = part.trimmed().toInt(&ok);
        if (ok)
            thresholds.push_back(number);
    }
    if (thresholds.size() != 2)
        return white;
    const int v = value.toInt();
    // Both comparisons are strict. With "2,5", 6 is green, 3 to 5 are yellow, and 2 or less is
    // red.
    if (v > thresholds[0] && v > thresholds[1])
        return QColor(0x90, 0xEE, 0x90); // LightGreen
    if (v > thresholds[0])
        return QColor(0xFF, 0xFF, 0x00); // Yellow
    return QColor(0xFF, 0x00, 0x00);     // Red
}

bool ValueConverters::ErrorStateToVisibility(const QVariant& value, const QVariant& parameter) {
    const bool invert = parameter.typeId() == QMetaType::QString &&
                        parameter.toString().compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
    const bool error = value.isValid() && !value.isNull() &&
                       value.toInt() == static_cast<int>(Kelvane::Common::TorrentState::Error);
    // Exclusive or: without inversion this is true for the error state, with it for every other
    // state, null included.
    return invert != error;
}

// The parameter is parsed before the value is looked at, so malformed text throws even when the
// value is false. A negative length throws only when it would be used; a missing parameter means 0
// pixels.
double ValueConverters::BooleanToGridLength(const QVariant& value, const QVariant& parameter) {
    int pixels = 0;
    if (parameter.isValid() && !parameter.isNull()) {
        bool ok = false;
        pixels = parameter.toString().trimmed().toInt(&ok);
        if (!ok)
            throw Platform::FormatException("The parameter is not a number");
    }
    if (value.typeId() == QMetaType::Bool && value.toBool()) {
        if (pixels < 0)
            throw Platform::ArgumentException("A grid length cannot be negative", "parameter");
        return pixels;
    }
    return -1;
}

QVariant ConverterChain::Convert(QVariant value, const QVariant& parameter) const {
    // Every converter gets the same parameter, so those in one chain must agree on its meaning.
    for (const auto& converter : converters_)
        value = converter(value, parameter);
    return value;
}

} // namespace Kelvane::GUI::Common
