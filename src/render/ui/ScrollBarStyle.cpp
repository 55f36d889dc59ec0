#include "render/ui/ScrollBarStyle.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QIconEngine>
#include <QMainWindow>
#include <QMenu>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "render/ui/BandedPaint.h"

namespace tavrin::render {

namespace {

// Backgrounds kept: a few bars (split panes, tabs, both orientations) in a
// few states each. A bar of 15 x 1,000 pixels takes 60 KB.
constexpr size_t kMaxBackgrounds = 16;
// The slider's own drawing reaches one pixel past its rectangle.
constexpr int kSliderMargin = 2;
// Slider zones kept: the bars of a few windows in a few states, and the
// places near the ends a bar passes through while it scrolls. A zone of
// 1,100 x 18 pixels takes 80 KB.
constexpr size_t kMaxSliderZones = 16;
// Tool bar panels kept: a window's tool bar in a few states and widths.
constexpr size_t kMaxToolBarPanels = 8;
// Header sections kept: the columns of a few tables in a few states.
constexpr size_t kMaxHeaderSections = 32;
// A zone that comes this close to an end of the groove reaches to the end
// of the bar.
constexpr int kEndReach = 8;
// Drawn around a part and left out of the copy, so that no line ends at the
// device's edge.
constexpr int kCutMargin = 2;
// A part is drawn into its image in bands of at most this many device rows.
// The raster engine splits a fill of more than about 96 spans over Qt's
// global thread pool and waits for it; an antialiased edge makes a span of
// its own on every row, so a band of 16 rows stays well under that. When
// the bulk work of the application holds every processor, waking those
// threads cost a frame several milliseconds.
constexpr int kBandDeviceRows = 16;

bool isFusion(const QStyle* style) {
    return style && style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

// The integer device pixel ratio `painter` draws at, or 0 when an image
// copied in could not match the base style's drawing pixel for pixel: not
// the raster engine, some opacity or another composition mode, a transform
// other than an integer scale and an offset by whole device pixels.
int copyableScale(const QPainter& painter) {
    const QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster) return 0;
    if (painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
        return 0;
    }
    if (painter.worldTransform().type() > QTransform::TxTranslate) return 0;
    return wholeDeviceScale(painter);
}

// Copies a cached image in at `at`, in bands of rows: a copy is a plain one
// only where the raster engine can blit (a rectangular clip, a device of the
// same pixel size); elsewhere (a widget partly covered, a masked window) it
// fills with the image as a texture, one span a row, and a tall one would go
// to the pool.
void drawCached(QPainter& painter, const QPoint& at, const QImage& image) {
    const QRect area(at, image.deviceIndependentSize().toSize());
    paintInBands(painter, area, kBandDeviceRows, 0, [&] { painter.drawImage(at, image); });
}

// The base colour the Fusion style reads for a bar: its scroll area's when
// it belongs to one, else the option's.
QRgb areaBaseColor(const QStyleOption& option, const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget) && widget->parentWidget() &&
        qobject_cast<const QAbstractScrollArea*>(widget->parentWidget()->parentWidget())) {
        return widget->parentWidget()->parentWidget()->palette().color(QPalette::Base).rgba();
    }
    return option.palette.color(QPalette::Base).rgba();
}

// Runs `draw` for `device` (premultiplied, covering `canvas` in the option's
// coordinates at `dpr`) band by band over the rows of `drawn`: each band is
// drawn on a device of its own, a few rows taller than the band so that no
// line ends at its edge, and its rows copied in. The device's edges, not a
// clip (the style may set its own), keep every fill to a band's rows, so
// that none reaches the raster engine's thread pool; within them each band
// rasterises as the whole drawing does, so the pixels are the same.
template <class Draw>
void drawInBands(QImage& device, const QRect& canvas, const QRect& drawn, int dpr,
                 QPainter::RenderHints hints, Draw&& draw) {
    const int band = std::max(1, kBandDeviceRows / dpr);
    for (int top = drawn.top(); top <= drawn.bottom(); top += band) {
        const int rows = std::min(band, drawn.bottom() + 1 - top);
        const QRect piece(canvas.left(), top - kCutMargin, canvas.width(), rows + 2 * kCutMargin);
        QImage pieceDevice(piece.size() * dpr, QImage::Format_ARGB32_Premultiplied);
        pieceDevice.setDevicePixelRatio(dpr);
        pieceDevice.fill(Qt::transparent);
        {
            QPainter painter(&pieceDevice);
            painter.setRenderHints(painter.renderHints(), false);
            painter.setRenderHints(hints, true);
            painter.translate(-piece.topLeft());
            draw(painter);
        }
        const size_t bytes =
            static_cast<size_t>(std::min(pieceDevice.bytesPerLine(), device.bytesPerLine()));
        for (int y = 0; y < rows * dpr; ++y) {
            std::memcpy(device.scanLine((top - canvas.top()) * dpr + y),
                        pieceDevice.constScanLine(kCutMargin * dpr + y), bytes);
        }
    }
}

// What `style` draws of the bar within `area` (the option's coordinates),
// as a premultiplied image at `dpr`, drawn on a device that covers `canvas`
// (which holds the area). The device's edges clip every line and fill to the
// canvas whatever clip the style sets; `clipToArea` also clips the drawing
// to the area, so that fills stay as small as the area.
QImage drawnPart(const QStyle* style, const QStyleOptionSlider& option, const QRect& area,
                 const QRect& canvas, bool clipToArea, int dpr, QPainter::RenderHints hints,
                 const QWidget* widget) {
    QImage device(canvas.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    device.setDevicePixelRatio(dpr);
    device.fill(Qt::transparent);
    drawInBands(device, canvas, clipToArea ? area : canvas, dpr, hints, [&](QPainter& painter) {
        if (clipToArea) painter.setClipRect(area);
        style->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, widget);
    });
    QImage image = device.copy(QRect((area.topLeft() - canvas.topLeft()) * dpr, area.size() * dpr));
    image.setDevicePixelRatio(dpr);
    return image;
}

QRect withMargin(const QRect& rect) {
    return rect.adjusted(-kCutMargin, -kCutMargin, kCutMargin, kCutMargin);
}

// Makes a fully opaque premultiplied image an opaque one (a plain copy when
// drawn); false, leaving it as it is, when some pixel is translucent.
bool makeOpaque(QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 255) return false;
        }
    }
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return true;
}

// A horizontal slider's zone wider than this many device columns is
// stretched from a short slider's: a line along a row of the zone makes a
// span on every pixel, and one of more than about 96 goes to Qt's pool.
constexpr int kStretchedZoneDeviceColumns = 48;
// The short slider's length: the style's least, or this.
constexpr int kShortSliderLength = 20;
// The width of the short tool bar panel a wide one is stretched from.
constexpr int kShortPanelWidth = 24;

// Stretches `part` at its device column `middle` into an image `width`
// units wide: its columns up to that one, that column repeated, and the
// rest.
QImage stretchedAt(const QImage& part, int middle, int width, int dpr) {
    QImage image(QSize(width, part.height() / dpr) * dpr, part.format());
    image.setDevicePixelRatio(dpr);
    const int repeated = image.width() - part.width();
    const int rest = part.width() - middle;
    for (int y = 0; y < image.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(part.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::copy(from, from + middle, to);
        std::fill(to + middle, to + middle + repeated, from[middle]);
        std::copy(from + middle, from + middle + rest, to + middle + repeated);
    }
    return image;
}

// The zone around a horizontal slider (the slider and its margin, reaching
// to the bar's end when it comes near one), and whether it reaches either.
struct SliderZonePlace {
    QRect zone;
    bool nearStart = false;
    bool nearFinish = false;
};
SliderZonePlace placeZone(const QRect& slider, const QRect& groove, const QRect& bar) {
    SliderZonePlace place;
    place.zone =
        slider.adjusted(-kSliderMargin, -kSliderMargin, kSliderMargin, kSliderMargin) & bar;
    place.nearStart = place.zone.left() - groove.left() < kEndReach;
    place.nearFinish = groove.right() - place.zone.right() < kEndReach;
    if (place.nearStart) place.zone.setLeft(bar.left());
    if (place.nearFinish) place.zone.setRight(bar.right());
    return place;
}

// The zone of a long horizontal slider, made from the zone of a short one
// in the same place (as far from the end it is near, else anywhere clear of
// both): its columns up to the slider's middle one, that column repeated,
// and the rest. Along a slider the Fusion style draws every column alike
// (its gradients and lines run across the bar), so the pixels are those of
// the long zone drawn whole. Null when the short slider cannot be placed
// like the long one.
QImage stretchedZone(const QStyle* style, const QStyle* base, const QStyleOptionSlider& bar,
                     const QRect& zone, const QRect& slider, int dpr, QPainter::RenderHints hints,
                     const QWidget* widget) {
    if (zone.width() * dpr <= kStretchedZoneDeviceColumns) return {};
    const QRect groove =
        style->subControlRect(QStyle::CC_ScrollBar, &bar, QStyle::SC_ScrollBarGroove, widget);
    const SliderZonePlace place = placeZone(slider, groove, bar.rect);
    if (place.zone != zone || (place.nearStart && place.nearFinish)) return {};
    // A range of one value per pixel of the groove and a page of the short
    // length: the slider is that long, at the value's pixel.
    const int shortLength = std::max(
        kShortSliderLength, style->pixelMetric(QStyle::PM_ScrollBarSliderMin, &bar, widget));
    QStyleOptionSlider shortBar = bar;
    shortBar.minimum = 0;
    shortBar.maximum = groove.width() - shortLength;
    shortBar.pageStep = shortLength;
    shortBar.singleStep = 1;
    if (shortBar.maximum <= 0 || shortLength >= slider.width()) return {};
    const int at = place.nearStart    ? slider.left() - groove.left()
                   : place.nearFinish ? slider.right() - groove.left() - shortLength + 1
                                      : shortBar.maximum / 2;
    QRect shortSlider;
    SliderZonePlace shortPlace;
    bool placed = false;
    // A right-to-left bar counts from the other end.
    for (const int value : {at, shortBar.maximum - at}) {
        shortBar.sliderPosition = shortBar.sliderValue = value;
        shortSlider = style->subControlRect(QStyle::CC_ScrollBar, &shortBar,
                                            QStyle::SC_ScrollBarSlider, widget);
        shortPlace = placeZone(shortSlider, groove, bar.rect);
        placed = shortSlider.width() == shortLength && shortSlider.top() == slider.top() &&
                 shortSlider.height() == slider.height() &&
                 shortPlace.nearStart == place.nearStart &&
                 shortPlace.nearFinish == place.nearFinish && shortPlace.zone.top() == zone.top() &&
                 shortPlace.zone.height() == zone.height() &&
                 shortPlace.zone.left() - shortSlider.left() == zone.left() - slider.left() &&
                 shortPlace.zone.right() - shortSlider.right() == zone.right() - slider.right();
        if (placed) break;
    }
    if (!placed) return {};
    const bool near = place.nearStart || place.nearFinish;
    const QRect& shortZone = shortPlace.zone;
    const QImage part =
        drawnPart(base, shortBar, shortZone, withMargin(near ? bar.rect : shortZone), near, dpr,
                  hints, widget);
    const int middle = (shortSlider.left() + shortSlider.width() / 2 - shortZone.left()) * dpr;
    return stretchedAt(part, middle, zone.width(), dpr);
}

// The background of a wide horizontal bar (its arrow buttons and groove),
// made from that of a short bar of the same height: its columns up to the
// groove's middle one, that column repeated, and the rest. The Fusion style
// draws every column of the groove alike, and the ends of a short bar as
// those of a long one, so the pixels are those of the bar drawn whole. Null
// when the short bar is not laid out like the long one at its ends.
QImage stretchedBackground(const QStyle* style, const QStyle* base, const QStyleOptionSlider& bar,
                           int dpr, QPainter::RenderHints hints, const QWidget* widget) {
    if (bar.orientation != Qt::Horizontal || bar.rect.width() * dpr <= kStretchedZoneDeviceColumns)
        return {};
    auto rectOf = [&](const QStyleOptionSlider& option, QStyle::SubControl part) {
        return style->subControlRect(QStyle::CC_ScrollBar, &option, part, widget);
    };
    const QRect sub = rectOf(bar, QStyle::SC_ScrollBarSubLine);
    const QRect add = rectOf(bar, QStyle::SC_ScrollBarAddLine);
    const QRect groove = rectOf(bar, QStyle::SC_ScrollBarGroove);
    QStyleOptionSlider shortBar = bar;
    shortBar.rect.setWidth(sub.width() + add.width() + 2 * kEndReach + 2);
    if (shortBar.rect.width() >= bar.rect.width() || groove.width() < 2 * kEndReach) return {};
    // Each part as far from the start and from the finish of its bar.
    auto placed = [&](const QRect& longPart, const QRect& shortPart, bool atStart, bool atFinish) {
        return longPart.top() == shortPart.top() && longPart.height() == shortPart.height() &&
               (!atStart ||
                longPart.left() - bar.rect.left() == shortPart.left() - shortBar.rect.left()) &&
               (!atFinish ||
                bar.rect.right() - longPart.right() == shortBar.rect.right() - shortPart.right());
    };
    const bool subAtStart = sub.center().x() < bar.rect.center().x();
    const QRect shortSub = rectOf(shortBar, QStyle::SC_ScrollBarSubLine);
    const QRect shortAdd = rectOf(shortBar, QStyle::SC_ScrollBarAddLine);
    const QRect shortGroove = rectOf(shortBar, QStyle::SC_ScrollBarGroove);
    if (!placed(sub, shortSub, subAtStart, !subAtStart) ||
        !placed(add, shortAdd, !subAtStart, subAtStart) ||
        !placed(groove, shortGroove, true, true) || shortGroove.width() < 2 * kEndReach) {
        return {};
    }
    const QImage part = drawnPart(base, shortBar, shortBar.rect, withMargin(shortBar.rect), false,
                                  dpr, hints, widget);
    const int middle = (shortGroove.left() + shortGroove.width() / 2 - shortBar.rect.left()) * dpr;
    return stretchedAt(part, middle, bar.rect.width(), dpr);
}

// What `base` draws of `element` for `drawn` (whose rectangle it changes),
// as a premultiplied image at `dpr` the size of the option's rectangle:
// drawn in bands on a device a little larger, so that no edge line is cut
// by the device's edge. When `stretched`, the part is drawn short and its
// middle column repeated to the full width: for a part whose columns are
// all alike along a row (a line along it makes a span on every pixel, and
// more than about 96 go to Qt's thread pool, also when the base style draws
// into a cache of its own).
QImage drawnControl(const QStyle* base, QStyle::ControlElement element, QStyleOption& drawn,
                    bool stretched, int dpr, QPainter::RenderHints hints, const QWidget* widget) {
    const int width = drawn.rect.width();
    if (stretched) drawn.rect.setWidth(kShortPanelWidth);
    const QRect canvas = withMargin(drawn.rect);
    QImage device(canvas.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    device.setDevicePixelRatio(dpr);
    device.fill(Qt::transparent);
    drawInBands(device, canvas, canvas, dpr, hints,
                [&](QPainter& painter) { base->drawControl(element, &drawn, &painter, widget); });
    QImage image = device.copy(
        QRect((drawn.rect.topLeft() - canvas.topLeft()) * dpr, drawn.rect.size() * dpr));
    image.setDevicePixelRatio(dpr);
    if (stretched) image = stretchedAt(image, (kShortPanelWidth / 2) * dpr, width, dpr);
    return image;
}

}  // namespace

ScrollBarStyle::ScrollBarStyle(QStyle* base) : QProxyStyle(base) {}

namespace {

// An icon whose images the style reads when it is first drawn or measured.
// Copies of the icon share the one read.
class DeferredStandardIcon final : public QIconEngine {
public:
    struct Source {
        std::function<QIcon()> read;
        std::optional<QIcon> icon;
    };

    explicit DeferredStandardIcon(std::shared_ptr<Source> source) : source_(std::move(source)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        return icon().pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return icon().isNull(); }
    QString iconName() override { return icon().name(); }
    QString key() const override { return QStringLiteral("DeferredStandardIcon"); }
    QIconEngine* clone() const override { return new DeferredStandardIcon(source_); }

private:
    QIcon& icon() {
        if (!source_->icon) {
            source_->icon = source_->read ? source_->read() : QIcon();
            source_->read = nullptr;
        }
        return *source_->icon;
    }

    std::shared_ptr<Source> source_;
};

}  // namespace

QIcon ScrollBarStyle::standardIcon(StandardPixmap which, const QStyleOption* option,
                                   const QWidget* widget) const {
    // Without an option the base style reads the same images whichever
    // widget asks (the widget may be gone by the time the icon is drawn). A
    // tool bar's extension button asks with an option, of which only the
    // direction chooses the images; any other option may ask for another
    // palette or state too, and is read at once.
    const bool byDirection =
        which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton;
    if (option && !byDirection) return QProxyStyle::standardIcon(which, option, widget);
    const StandardIconKey key{which, option ? std::optional(option->direction) : std::nullopt};
    for (const auto& [kept, icon] : standardIcons_) {
        if (kept == key) return icon;
    }
    auto source = std::make_shared<DeferredStandardIcon::Source>();
    source->read = [read = alive_.guard([this, key](QIcon& icon) {
        ++standardIconReads_;
        if (!key.direction) {
            icon = QProxyStyle::standardIcon(key.which, nullptr, nullptr);
            return;
        }
        QStyleOption directed;
        directed.direction = *key.direction;
        icon = QProxyStyle::standardIcon(key.which, &directed, nullptr);
    })]() mutable {
        QIcon icon;
        read(icon);
        return icon;
    };
    QIcon icon(new DeferredStandardIcon(std::move(source)));
    standardIcons_.emplace_back(key, icon);
    return icon;
}

void ScrollBarStyle::install() {
    if (qobject_cast<ScrollBarStyle*>(QApplication::style())) return;
    QApplication::setStyle(
        new ScrollBarStyle(QStyleFactory::create(QApplication::style()->name())));
}

void ScrollBarStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                        QPainter* painter, const QWidget* widget) const {
    const auto* bar =
        control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
    const int dpr = bar && painter ? copyableScale(*painter) : 0;
    // The split below holds for the Fusion style's bar: the slider's drawing
    // stays within its margin and the rest does not depend on where it is.
    if (dpr == 0 || bar->rect.isEmpty() || !isFusion(baseStyle()) ||
        proxy()->styleHint(SH_ScrollBar_Transient, option, widget)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const BackgroundKey key{bar->rect.size(),
                            dpr,
                            static_cast<int>(bar->state),
                            static_cast<int>(bar->subControls & ~SC_ScrollBarSlider),
                            static_cast<int>(bar->activeSubControls),
                            static_cast<int>(bar->orientation),
                            static_cast<int>(bar->direction),
                            static_cast<int>(painter->renderHints()),
                            bar->palette,
                            static_cast<int>(bar->palette.currentColorGroup()),
                            areaBaseColor(*bar, widget)};
    const Background& back = background(key, *bar, widget);
    if (back.image.isNull()) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    QRect zone, slider;
    // Near an end of the groove the zone reaches to the end of the bar and
    // is drawn on a device of the whole bar: the outlines there (the arrow
    // button's, the groove's end) are joined at their corners as when drawn
    // whole, which they are not when a device's edge cuts them elsewhere.
    bool nearEnd = false;
    const bool vertical = bar->orientation == Qt::Vertical;
    if (bar->subControls & SC_ScrollBarSlider) {
        slider = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
        const QRect groove = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarGroove, widget);
        zone = slider.adjusted(-kSliderMargin, -kSliderMargin, kSliderMargin, kSliderMargin) &
               bar->rect;
        if ((vertical ? zone.top() - groove.top() : zone.left() - groove.left()) < kEndReach) {
            vertical ? zone.setTop(bar->rect.top()) : zone.setLeft(bar->rect.left());
            nearEnd = true;
        }
        if ((vertical ? groove.bottom() - zone.bottom() : groove.right() - zone.right()) <
            kEndReach) {
            vertical ? zone.setBottom(bar->rect.bottom()) : zone.setRight(bar->rect.right());
            nearEnd = true;
        }
    }
    const QImage* zoneImage = nullptr;
    if (!zone.isEmpty()) {
        // Between the ends the groove, its edge lines and the slider with its
        // grip are the same at every place along the bar: the zone is keyed
        // by its place across the bar only.
        const QPoint origin = nearEnd    ? bar->rect.topLeft()
                              : vertical ? QPoint(bar->rect.left(), zone.top())
                                         : QPoint(zone.left(), bar->rect.top());
        const SliderZoneKey zoneKey{key, zone.translated(-origin), slider.translated(-origin)};
        auto found = std::ranges::find(sliderZones_, zoneKey, &SliderZone::key);
        if (found != sliderZones_.end()) {
            std::rotate(found, found + 1, sliderZones_.end());
        } else {
            if (sliderZones_.size() >= kMaxSliderZones) sliderZones_.erase(sliderZones_.begin());
            QImage image;
            if (!vertical)
                image = stretchedZone(proxy(), baseStyle(), *bar, zone, slider, dpr,
                                      painter->renderHints(), widget);
            if (image.isNull())
                image = drawnPart(baseStyle(), *bar, zone, withMargin(nearEnd ? bar->rect : zone),
                                  nearEnd, dpr, painter->renderHints(), widget);
            ++sliderZoneRenders_;
            if (!makeOpaque(image)) image = QImage();
            sliderZones_.push_back({zoneKey, std::move(image)});
        }
        zoneImage = &sliderZones_.back().image;
        if (zoneImage->isNull()) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
    }
    drawCached(*painter, bar->rect.topLeft(), back.image);
    if (zoneImage) drawCached(*painter, zone.topLeft(), *zoneImage);
}

void ScrollBarStyle::drawControl(ControlElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const {
    if (element == CE_HeaderSection && drawHeaderSection(option, painter, widget)) return;
    const auto* toolBar =
        element == CE_ToolBar ? qstyleoption_cast<const QStyleOptionToolBar*>(option) : nullptr;
    const int dpr = toolBar && painter ? copyableScale(*painter) : 0;
    if (dpr == 0 || toolBar->rect.isEmpty() || !isFusion(baseStyle())) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // Fusion draws the panel only for a main window's tool bars.
    const ToolBarKey key{toolBar->rect.size(),
                         dpr,
                         static_cast<int>(toolBar->state),
                         static_cast<int>(toolBar->toolBarArea),
                         static_cast<int>(toolBar->positionOfLine),
                         static_cast<int>(toolBar->positionWithinLine),
                         static_cast<int>(toolBar->features),
                         static_cast<int>(toolBar->direction),
                         static_cast<int>(painter->renderHints()),
                         toolBar->palette,
                         static_cast<int>(toolBar->palette.currentColorGroup()),
                         widget && qobject_cast<const QMainWindow*>(widget->parentWidget())};
    auto found = std::ranges::find(toolBarPanels_, key, &ToolBarPanel::key);
    if (found != toolBarPanels_.end()) {
        std::rotate(found, found + 1, toolBarPanels_.end());
    } else {
        if (toolBarPanels_.size() >= kMaxToolBarPanels)
            toolBarPanels_.erase(toolBarPanels_.begin());
        // A horizontal panel's gradient and lines run along it: every column
        // is alike, so a wide one is stretched from a short one.
        QStyleOptionToolBar drawn = *toolBar;
        const bool stretched = (toolBar->state & State_Horizontal) &&
                               toolBar->rect.width() * dpr > kStretchedZoneDeviceColumns;
        QImage image = drawnControl(baseStyle(), element, drawn, stretched, dpr,
                                    painter->renderHints(), widget);
        ++toolBarRenders_;
        if (!makeOpaque(image)) image = QImage();
        toolBarPanels_.push_back({key, std::move(image)});
    }
    const QImage& panel = toolBarPanels_.back().image;
    if (panel.isNull()) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    drawCached(*painter, toolBar->rect.topLeft(), panel);
}

bool ScrollBarStyle::drawHeaderSection(const QStyleOption* option, QPainter* painter,
                                       const QWidget* widget) const {
    // The Fusion style draws a section (a gradient down it, lines along its
    // top and bottom, a separator at its end) into a cache of its own, in one
    // go, for every size and state not drawn before; along a wide horizontal
    // section every column but those at its ends is alike, so it is drawn
    // short and stretched.
    const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
    const int dpr = header && painter ? copyableScale(*painter) : 0;
    if (dpr == 0 || header->orientation != Qt::Horizontal || !isFusion(baseStyle()) ||
        header->rect.width() * dpr <= kStretchedZoneDeviceColumns) {
        return false;
    }
    const auto* header2 = qstyleoption_cast<const QStyleOptionHeaderV2*>(option);
    const HeaderKey key{header->rect.size(),
                        dpr,
                        static_cast<int>(header->state),
                        static_cast<int>(header->position),
                        static_cast<int>(header->direction),
                        header2 && header2->isSectionDragTarget,
                        static_cast<int>(painter->renderHints()),
                        header->palette,
                        static_cast<int>(header->palette.currentColorGroup())};
    auto found = std::ranges::find(headerSections_, key, &HeaderSection::key);
    if (found != headerSections_.end()) {
        std::rotate(found, found + 1, headerSections_.end());
    } else {
        if (headerSections_.size() >= kMaxHeaderSections)
            headerSections_.erase(headerSections_.begin());
        QImage image;
        if (header2) {
            QStyleOptionHeaderV2 drawn = *header2;
            image = drawnControl(baseStyle(), CE_HeaderSection, drawn, true, dpr,
                                 painter->renderHints(), widget);
        } else {
            QStyleOptionHeader drawn = *header;
            image = drawnControl(baseStyle(), CE_HeaderSection, drawn, true, dpr,
                                 painter->renderHints(), widget);
        }
        ++headerRenders_;
        if (!makeOpaque(image)) image = QImage();
        headerSections_.push_back({key, std::move(image)});
    }
    const QImage& section = headerSections_.back().image;
    if (section.isNull()) return false;
    drawCached(*painter, header->rect.topLeft(), section);
    return true;
}

void ScrollBarStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
    // Fusion draws a group box's frame as a nine-part image stretched along
    // its sides and over its middle: as tall as the box, each part spans a
    // row of it. Drawn in bands of rows, the same parts in the same places.
    if (element == PE_FrameGroupBox && painter && option) {
        paintInBands(*painter,
                     option->rect.adjusted(-kCutMargin, -kCutMargin, kCutMargin, kCutMargin),
                     kBandDeviceRows, 0,
                     [&] { QProxyStyle::drawPrimitive(element, option, painter, widget); });
        return;
    }
    if (element == PE_PanelButtonCommand && painter && option && (option->state & State_On)) {
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
            button && button->isCheckable()) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            drawToggleOnMark(*option, *painter);
            return;
        }
    }
    if (element == PE_IndicatorCheckBox && painter && option &&
        qobject_cast<const QMenu*>(widget)) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        drawMenuCheckBoxEdge(*option, *painter);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void ScrollBarStyle::drawToggleOnMark(const QStyleOption& option, QPainter& painter) {
    // Fusion shades a checked button a tenth darker than an unchecked one,
    // which a dark palette leaves indistinguishable: a toggle that is on is
    // tinted with the highlight colour and outlined in it, in every palette.
    QColor edge = option.palette.color(QPalette::Highlight);
    QColor fill = edge;
    fill.setAlphaF(0.28f);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5), 2.0, 2.0);
    painter.restore();
}

void ScrollBarStyle::drawMenuCheckBoxEdge(const QStyleOption& option, QPainter& painter) {
    // Fusion outlines a check box in a shade of the window colour and fills
    // it with the base colour, both close to a menu's background in a dark
    // palette: an unchecked item's box vanished. Its edge is drawn again
    // in the text colour, half blended into the menu.
    const QColor text = option.palette.color(QPalette::Text);
    const QColor menu = option.palette.color(QPalette::Base);
    const QColor edge =
        QColor::fromRgbF((text.redF() + menu.redF()) / 2, (text.greenF() + menu.greenF()) / 2,
                         (text.blueF() + menu.blueF()) / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();
}

const ScrollBarStyle::Background& ScrollBarStyle::background(const BackgroundKey& key,
                                                             const QStyleOptionSlider& bar,
                                                             const QWidget* widget) const {
    const auto found = std::ranges::find(backgrounds_, key, &Background::key);
    if (found != backgrounds_.end()) {
        std::rotate(found, found + 1, backgrounds_.end());
        return backgrounds_.back();
    }
    if (backgrounds_.size() >= kMaxBackgrounds) backgrounds_.erase(backgrounds_.begin());
    QStyleOptionSlider withoutSlider = bar;
    withoutSlider.subControls &= ~SC_ScrollBarSlider;
    QImage image = stretchedBackground(proxy(), baseStyle(), withoutSlider, key.dpr,
                                       QPainter::RenderHints(key.renderHints), widget);
    if (image.isNull())
        image = drawnPart(baseStyle(), withoutSlider, bar.rect, withMargin(bar.rect), false,
                          key.dpr, QPainter::RenderHints(key.renderHints), widget);
    ++backgroundRenders_;
    if (!makeOpaque(image)) image = QImage();
    backgrounds_.push_back({key, std::move(image)});
    return backgrounds_.back();
}

}  // namespace tavrin::render
