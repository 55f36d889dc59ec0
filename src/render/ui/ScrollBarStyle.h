#pragma once
// The application's style with scroll bars that stay cheap to repaint.
//
// Qt's raster engine hands a non-solid fill of more than about a hundred
// scan lines (a gradient, a translucent line) to its paint thread pool and
// waits for it. A tall scroll bar drawn by the Fusion style does that on
// every frame that moves the bar. This proxy keeps the look pixel for pixel
// and keeps those fills off the pool:
//   - the bar without its slider (groove, arrow buttons) is drawn once per
//     size, state and palette into a cached opaque image and copied in;
//   - the zone around the slider (reaching to the bar's end when the slider
//     is near one) is drawn whole by the base style into a small image of
//     its own and copied over it. Clear of both ends the bar looks the same
//     wherever along it the slider sits, so that zone is drawn once per
//     slider length, size, state and palette and copied at every place; near
//     an end, once per place.
// A copied opaque image is a plain copy of memory. The images themselves are
// drawn in bands of a few rows, so that drawing one (a new size, state or
// slider length) keeps off the pool too; a line along a wide bar makes a
// span on every pixel, so a wide bar's background is stretched from a short
// bar's and the zone of a long horizontal slider from the zone of a short
// slider in the same place (Fusion draws every column along the groove and
// along a slider alike).
// Any other style, painter or option (transient bars, a non-raster device, a
// rotated or fractional transform, opacity, a bar that is not fully opaque)
// is drawn by the base style as it is.
//
// A main window's tool bar panel (a gradient and two edge lines as wide as
// the window) is drawn the same way: once per size, state, position and
// palette into a cached opaque image, then copied in; a wide one stretched
// from a short one, whose columns are alike.
//
// A wide horizontal header section (a gradient down it and lines along it)
// likewise: stretched from a short one into a cached opaque image.
//
// A group box's frame (a nine-part image stretched over the box) is drawn by
// the base style in bands of a few rows, each clipped to its band.
//
// A checkable button that is on (a find option, a toggle of a panel) is
// tinted and outlined with the highlight colour, and a menu item's check box
// gets an edge in a blend of the text colour: Fusion's own marks for both
// are too faint to see in a dark palette.
//
// A standard icon asked for without an option (a tool bar's extension
// button, a panel's reload button) is read from its image files when it is
// first drawn or measured, not when it is asked for: most are on buttons
// hidden until they are needed, and reading them took the first window
// milliseconds before its first frame.

#include <QImage>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/OwnerToken.h"

namespace tavrin::render {

class ScrollBarStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Wraps `base` and owns it; without one, the application's desktop style.
    explicit ScrollBarStyle(QStyle* base = nullptr);

    // Makes the application's style a ScrollBarStyle over the style it has
    // now. Call once after the QApplication exists, before any widget.
    static void install();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;

    // How many times a bar's background was drawn into the cache.
    int backgroundRenders() const { return backgroundRenders_; }
    // How many times a tool bar panel was drawn into the cache.
    int toolBarRenders() const { return toolBarRenders_; }
    // How many times the zone around a slider was drawn into the cache.
    int sliderZoneRenders() const { return sliderZoneRenders_; }
    // How many times a header section was drawn into the cache.
    int headerRenders() const { return headerRenders_; }
    // How many standard icons were read from their image files.
    int standardIconReads() const { return standardIconReads_; }

private:
    struct BackgroundKey {
        QSize size;
        int dpr = 1;
        int state = 0;
        int subControls = 0;
        int activeSubControls = 0;
        int orientation = 0;
        int direction = 0;
        int renderHints = 0;
        // By value: each window resolves a copy of its own. Equal palettes
        // may differ in the colour group they draw with.
        QPalette palette;
        int colorGroup = 0;
        QRgb areaBase = 0;
        bool operator==(const BackgroundKey&) const = default;
    };
    struct Background {
        BackgroundKey key;
        QImage image;  // null when the base style's bar is not opaque
    };

    struct SliderZoneKey {
        BackgroundKey bar;
        // The zone and the slider, relative to the bar's corner near an end
        // of the groove, else to the zone's place along the bar.
        QRect zone;
        QRect slider;
        bool operator==(const SliderZoneKey&) const = default;
    };
    struct SliderZone {
        SliderZoneKey key;
        QImage image;  // null when the base style's zone is not opaque
    };

    struct ToolBarKey {
        QSize size;
        int dpr = 1;
        int state = 0;
        int area = 0;
        int positionOfLine = 0;
        int positionWithinLine = 0;
        int features = 0;
        int direction = 0;
        int renderHints = 0;
        // By value: each window resolves a copy of its own. Equal palettes
        // may differ in the colour group they draw with.
        QPalette palette;
        int colorGroup = 0;
        bool inMainWindow = false;
        bool operator==(const ToolBarKey&) const = default;
    };
    struct ToolBarPanel {
        ToolBarKey key;
        QImage image;  // null when the base style's panel is not opaque
    };

    struct HeaderKey {
        QSize size;
        int dpr = 1;
        int state = 0;
        int position = 0;
        int direction = 0;
        bool dragTarget = false;
        int renderHints = 0;
        QPalette palette;
        int colorGroup = 0;
        bool operator==(const HeaderKey&) const = default;
    };
    struct HeaderSection {
        HeaderKey key;
        QImage image;  // null when the base style's section is not opaque
    };

    // Draws a wide horizontal header section from the cache; false, having
    // drawn nothing, when the base style is to draw it.
    bool drawHeaderSection(const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const;
    const Background& background(const BackgroundKey& key, const QStyleOptionSlider& bar,
                                 const QWidget* widget) const;
    // Marks a checkable button that is on over what the base style drew.
    static void drawToggleOnMark(const QStyleOption& option, QPainter& painter);
    // Draws the edge of a menu item's check box over what the base style drew.
    static void drawMenuCheckBoxEdge(const QStyleOption& option, QPainter& painter);

    mutable std::vector<Background> backgrounds_;  // least recently used first
    mutable int backgroundRenders_ = 0;
    mutable std::vector<SliderZone> sliderZones_;  // least recently used first
    mutable int sliderZoneRenders_ = 0;
    mutable std::vector<ToolBarPanel> toolBarPanels_;  // least recently used first
    mutable int toolBarRenders_ = 0;
    mutable std::vector<HeaderSection> headerSections_;  // least recently used first
    mutable int headerRenders_ = 0;
    // The standard icons read once each: those asked for without an option,
    // and those that an option changes only by its direction (the direction
    // kept with them).
    struct StandardIconKey {
        StandardPixmap which;
        std::optional<Qt::LayoutDirection> direction;
        bool operator==(const StandardIconKey&) const = default;
    };
    mutable std::vector<std::pair<StandardIconKey, QIcon>> standardIcons_;
    mutable int standardIconReads_ = 0;
    // Icons read after the style has gone are empty.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::render
