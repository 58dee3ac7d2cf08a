// BitFieldBar draws which pieces of a torrent (or of one of its files) are
// complete: one filled rectangle per run of completed pieces. View models do
// not hand it an engine bit field: they build a BitFieldBar::Bitfield, a list
// of intervals (fractions of the bar's width), from a bit field and a piece
// range, and a new object is made for every refresh, so a change of the bound
// property always means new data.
#pragma once

#include "engine/common/BitField.hpp"

#include <QColor>
#include <QList>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QVariant>
#include <memory>
#include <vector>

namespace Kelvane::GUI::Controls {

class BitFieldBar : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVariant bitField READ BitFieldValue WRITE SetBitFieldValue NOTIFY BitFieldChanged)
    Q_PROPERTY(QColor color READ Color WRITE SetColor NOTIFY ColorChanged)
    Q_PROPERTY(int rectangleCount READ RectangleCount NOTIFY DataChanged)
public:
    struct Interval {
        double Start = 0;
        double End = 0;
        bool operator==(const Interval&) const = default;
    };

    // Immutable after construction.
    class Bitfield {
    public:
        Bitfield() = default;
        // The runs of set bits of bitfield from start, each search window span
        // (= end - start) pieces wide; nothing unless the field has bits,
        // start >= 0 and end < its length.
        Bitfield(const Kelvane::Common::BitField* bitfield, int start, int end);
        const std::vector<Interval>& Intervals() const { return intervals_; }

    private:
        std::vector<Interval> intervals_;
    };
    using BitfieldPtr = std::shared_ptr<const Bitfield>;

    explicit BitFieldBar(QQuickItem* parent = nullptr);

    // The rectangles for a bar of the given size.
    static QList<QRectF> CreateBarGeometry(const Bitfield* bitfield, double width, double height);

    QVariant BitFieldValue() const { return QVariant::fromValue(bitField_); }
    void SetBitFieldValue(const QVariant& value);
    const BitfieldPtr& GetBitField() const { return bitField_; }
    void SetBitField(BitfieldPtr value);
    QColor Color() const { return color_; }
    void SetColor(const QColor& color);
    const QList<QRectF>& Data() const { return data_; }
    int RectangleCount() const { return static_cast<int>(data_.size()); }

    void paint(QPainter* painter) override;

signals:
    void BitFieldChanged();
    void ColorChanged();
    void DataChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void Rebuild();

    BitfieldPtr bitField_;
    QColor color_ = QColor(0x3D, 0x8E, 0xD9);
    QList<QRectF> data_;
};

} // namespace Kelvane::GUI::Controls

Q_DECLARE_METATYPE(Kelvane::GUI::Controls::BitFieldBar::BitfieldPtr)
