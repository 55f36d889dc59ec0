#pragma once
// Painting that keeps off Qt's paint thread pool.
//
// The raster engine hands a fill of more than about 96 spans (a gradient, an
// antialiased edge, a scaled image, a line of one-pixel spans) to its global
// thread pool and waits for it. While the application's bulk work holds
// every processor, waking those threads costs a frame several milliseconds.
// Clipped to a band of a few device rows (and columns), each fill keeps
// under that, and since a clip to whole device pixels only drops spans, the
// pixels are those of the drawing done in one go.

#include <QPainter>
#include <QRect>

#include <functional>

namespace tavrin::render {

// The integer device pixel ratio `painter` draws at when its transform maps
// whole units to whole device pixels (an integer scale and an offset by whole
// device pixels, nothing rotated or sheared); 0 otherwise.
int wholeDeviceScale(const QPainter& painter);

// Runs `paint` once for every band of `area` (in the painter's coordinates)
// at most `bandDeviceRows` device rows tall and, when `bandDeviceColumns` is
// above 0, at most that many device columns wide, with the painter clipped to
// the band within the clip it has. The painter's state is restored after
// each band. Under any other transform than wholeDeviceScale accepts,
// `paint` runs once, as it is.
void paintInBands(QPainter& painter, const QRect& area, int bandDeviceRows, int bandDeviceColumns,
                  const std::function<void()>& paint);

}  // namespace tavrin::render
