/*
 * Repeats one paint callback over a grid of clipped bands, whose device-pixel limits are turned
 * into painter units with the scale from wholeDeviceScale; a scale of 0 means one pass with no
 * added clip.
 */
#include "render/ui/BandedPaint.h"

#include <algorithm>
#include <cmath>

namespace tavrin::render {

int wholeDeviceScale(const QPainter& painter) {
    const QTransform device = painter.deviceTransform();
    if (device.type() > QTransform::TxScale) return 0;
    const double scale = device.m11();
    if (scale != device.m22() || scale < 1 || scale > 8 || scale != std::floor(scale)) return 0;
    if (device.dx() != std::floor(device.dx()) || device.dy() != std::floor(device.dy())) return 0;
    return static_cast<int>(scale);
}

void paintInBands(QPainter& painter, const QRect& area, int bandDeviceRows, int bandDeviceColumns,
                  const std::function<void()>& paint) {
    const int scale = wholeDeviceScale(painter);
    if (scale == 0 || area.isEmpty()) {
        paint();
        return;
    }
    // Rounds down to stay within the limit: 5 device rows at scale 2 become 2 units, or 4 device
    // rows. The minimum of 1 keeps the loops advancing when the scale exceeds the band.
    const int rows = std::max(1, bandDeviceRows / scale);
    const int columns =
        bandDeviceColumns > 0 ? std::max(1, bandDeviceColumns / scale) : area.width();
    for (int top = area.top(); top <= area.bottom(); top += rows) {
        for (int left = area.left(); left <= area.right(); left += columns) {
            painter.save();
            // QRect's right and bottom are inclusive, hence the + 1; the last band is cut to the
            // area.
            painter.setClipRect(QRect(left, top, std::min(columns, area.right() + 1 - left),
                                      std::min(rows, area.bottom() + 1 - top)),
                                Qt::IntersectClip);
            paint();
            painter.restore();
        }
    }
}

}  // namespace tavrin::render
