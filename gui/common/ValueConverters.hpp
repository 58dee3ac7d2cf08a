// The value converters page markup formats view-model values with. In QML
// they are the invokable methods of the "Converters" singleton
// (Converters.fileSize(row.DownloadedSize)); the static forms are what the
// tests and the C++ side call. Visibility is a bool (visible or not), a grid
// length is a number of pixels or -1 for "automatic".
#pragma once

#include "engine/common/Priority.hpp"

#include <QColor>
#include <QObject>
#include <QVariant>
#include <functional>
#include <vector>

namespace Kelvane::GUI::Common {

class ValueConverters {
public:
    static bool BooleanNegation(const QVariant& value);
    static bool BooleanToVisibility(const QVariant& value);
    static QVariant StringTruncate(const QVariant& value, const QVariant& parameter);
    static QVariant ReverseStringTruncate(const QVariant& value, const QVariant& parameter);
    // Integers (null counts as 0): the size text; anything else: "".
    static QString FileSize(const QVariant& value);
    static QString TransferSpeed(const QVariant& value);
    // The priority's resource text; values without one give "".
    static QString PriorityText(Kelvane::Common::Priority priority);
    static QString PriorityValue(const QVariant& value);
    // A date-time: the short date; anything else throws.
    static QString DateTime(const QVariant& value);
    static double Volume(const QVariant& value);
    static double VolumeBack(const QVariant& value);
    // Seconds as "mm:ss", or "hh:mm:ss" from one hour on.
    static QString SliderValue(const QVariant& value);
    static QColor SelectedItemBrush(const QVariant& value, const QColor& selected);
    static QVariant PositiveAddition(const QVariant& value, const QVariant& parameter);
    static bool NonEmptyStringToBoolean(const QVariant& value);
    // "a,b": above both LightGreen, above a Yellow, else Red; White when the
    // parameter or the value is not usable.
    static QColor PeerAvailabilityToColor(const QVariant& value, const QVariant& parameter);
    // value is a TorrentState (as an int); "true" (any case) inverts.
    static bool ErrorStateToVisibility(const QVariant& value, const QVariant& parameter);
    static double BooleanToGridLength(const QVariant& value, const QVariant& parameter);
};

// Converters applied in order; the input unchanged when there are none.
class ConverterChain {
public:
    using Converter = std::function<QVariant(const QVariant& value, const QVariant& parameter)>;
    std::vector<Converter>& Converters() { return converters_; }
    QVariant Convert(QVariant value, const QVariant& parameter) const;

private:
    std::vector<Converter> converters_;
};

class ConvertersObject : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString fileSize(const QVariant& value) const { return ValueConverters::FileSize(value); }
    Q_INVOKABLE QString transferSpeed(const QVariant& value) const {
        return ValueConverters::TransferSpeed(value);
    }
    Q_INVOKABLE QString priority(const QVariant& value) const {
        return ValueConverters::PriorityValue(value);
    }
    Q_INVOKABLE QVariant truncate(const QVariant& value, int length) const {
        return ValueConverters::StringTruncate(value, length);
    }
    Q_INVOKABLE QVariant reverseTruncate(const QVariant& value, int length) const {
        return ValueConverters::ReverseStringTruncate(value, length);
    }
    Q_INVOKABLE QString sliderValue(const QVariant& value) const {
        return ValueConverters::SliderValue(value);
    }
    Q_INVOKABLE bool errorStateVisible(const QVariant& state, const QVariant& invert) const {
        return ValueConverters::ErrorStateToVisibility(state, invert);
    }
    Q_INVOKABLE QColor peerAvailability(const QVariant& value, const QString& thresholds) const {
        return ValueConverters::PeerAvailabilityToColor(value, thresholds);
    }
};

} // namespace Kelvane::GUI::Common
