/*
 * Reduces a bit field to fractional intervals once, then scales these to the item's current size.
 * A new bit field or a new size goes through Rebuild, which refreshes the cached rectangles,
 * announces them and schedules a repaint; paint only fills what is cached.
 */
#include "gui/controls/BitFieldBar.hpp"

#include "platform/VidavOvudaDirovo.hpp"

#include <QPainter>

namespace Kelvane::GUI::Controls {

BitFieldBar::Bitfield::Bitfield(const Kelvane::Common::BitField* bitfield, int start, int end) {
    if (bitfield == nullptr || bitfield->Length() <= 0 || start < 0 || end >= bitfield->Length())
        return;
    const int span = end - start;
    if (span <= 0) {
        // One piece: the bar is full or empty.
        if (bitfield->Get(start))
            intervals_.push_back({0.0, 1.0});
        return;
    }
    // Each turn finds the next set bit and the clear bit that ends its run. With start 0, end 10
    // and only bits 2 to 4 set, c is 2 and f is 5, giving {0.2, 0.5}; the search resumes at 5 and
    // finds no more.
    int i = start;
    while (true) {
        const int c = bitfield->FirstTrue(i, i + span);
        if (c < 0)
            break;
        const int f = bitfield->FirstFalse(c, c + span);
        const double from = static_cast<double>(c - start) / span;
        const double to = f == -1 ? 1.0 : static_cast<double>(f - start) / span;
        intervals_.push_back({from, to});
        if (f == -1 || f > end)
            break;
        i = f;
    }
}

BitFieldBar::BitFieldBar(QQuickItem* parent) : QQuickPaintedItem(parent) {}

QList<QRectF> BitFieldBar::CreateBarGeometry(const Bitfield* bitfield, double width, double height) {
    QList<QRectF> rectangles;
    try {
        if (bitfield != nullptr && width > 0)
            for (const Interval& interval : bitfield->Intervals())
                rectangles.push_back(
                    QRectF(QPointF(width * interval.Start, 0), QPointF(width * interval.End, height)));
    } catch (const std::exception& e) {
        Framework::Log::VidavOvudaDirovo::Log.Critical("BitFieldBar.CreateBarGeometry");
        Framework::Log::VidavOvudaDirovo::Log.Critical(e.what());
    }
    return rectangles;
}

void BitFieldBar::SetBitFieldValue(const QVariant& value) {
    // A variant of another type converts to a null pointer, which empties the bar.
    SetBitField(value.value<BitfieldPtr>());
}

void BitFieldBar::SetBitField(BitfieldPtr value) {
    // Always rebuilt, even for an equal list: each refresh is a new object.
    bitField_ = std::move(value);
    emit BitFieldChanged();
    Rebuild();
}

void BitFieldBar::SetColor(const QColor& color) {
    if (color == color_)
        return;
    color_ = color;
    emit ColorChanged();
    // The rectangles do not depend on the colour, so a repaint is enough.
    update();
}

void BitFieldBar::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // Rectangles are relative to the item, so a mere move leaves them valid.
    if (newGeometry.size() != oldGeometry.size())
        Rebuild();
}

void BitFieldBar::Rebuild() {
    data_ = CreateBarGeometry(bitField_.get(), width(), height());
    emit DataChanged();
    update();
}

void BitFieldBar::paint(QPainter* painter) {
    for (const QRectF& rectangle : data_)
        painter->fillRect(rectangle, color_);
}

} // namespace Kelvane::GUI::Controls
