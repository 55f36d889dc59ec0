/*
 * Paints themed push buttons and the rounded backing of a pill group. Nothing of the theme is
 * stored in the widgets: the colours are read from EditorTheme::current() at each paint, so a
 * theme change needs no more than update(), which each widget's ThemeObserver member requests.
 * Press, focus and click handling stay with QPushButton, while the paint handlers replace its
 * drawing entirely. Sizes are fixed by the widgets themselves, measured with the same fonts that
 * the paint handlers use.
 */
#include "render/ui/ThemedButtons.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>

#include "platform/NotificationCenter.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

namespace {

// Device rows of a pill filled at a time. A rounded end's antialiased edge
// makes a span of every pixel it crosses, up to a few dozen in a row near the
// top and bottom; Qt's raster engine hands a fill of more than 96 spans to
// its thread pool and waits for it.
constexpr int kPillBandDeviceRows = 2;

// Scales each channel by what is left of the fraction and keeps the alpha: at 0.25 a channel of
// 0.8 becomes 0.6.
QColor blendTowardsBlack(const QColor& color, double fraction) {
    return QColor::fromRgbF(static_cast<float>(color.redF() * (1 - fraction)),
                            static_cast<float>(color.greenF() * (1 - fraction)),
                            static_cast<float>(color.blueF() * (1 - fraction)), color.alphaF());
}

// The application's font at the size that stands for `designPoints`.
QFont titleFontOf(double designPoints, QFont::Weight weight) {
    QFont font;
    font.setPointSizeF(uiPointSize(designPoints));
    font.setWeight(weight);
    return font;
}

}  // namespace

// The callback moves into the registered observer, and the token is the only handle for taking it
// out again. That is why copying is deleted: two owners would remove the same token.
ThemeObserver::ThemeObserver(std::function<void()> onChange) {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        EditorTheme::kThemeChangedNotification,
        [onChange = std::move(onChange)](const platform::Notification&) { onChange(); });
}

// A widget's observer member is destroyed before its QWidget base, so the callback that captured
// the widget is unregistered while update() still has a whole base to act on.
ThemeObserver::~ThemeObserver() {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
}

// ---- Accent button ----

AccentButton* AccentButton::make(const QString& title, std::function<void()> action,
                                 QWidget* parent) {
    auto* button = new AccentButton(parent);
    button->setText(title);
    // An empty std::function would throw when called, so it is not connected at all. The button is
    // also the context object, which ends the connection when the button dies.
    if (action) QObject::connect(button, &QPushButton::clicked, button, [action] { action(); });
    return button;
}

AccentButton::AccentButton(QWidget* parent) : QPushButton(parent), observer_([this] { update(); }) {
    setFlat(true);
    // The widget's font is the title's: what measures the title measures it
    // as drawn.
    setFont(titleFont());
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(static_cast<int>(kHeight));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont AccentButton::titleFont() const {
    return titleFontOf(kTitleSize, QFont::DemiBold);
}

// The advance is fractional and is rounded up after the padding is added, so the title never loses
// its last pixel: an advance of 61.3 gives 93.3 and a width of 94.
QSize AccentButton::sizeHint() const {
    const double textWidth = QFontMetricsF(titleFont()).horizontalAdvance(text());
    return {static_cast<int>(std::ceil(textWidth + kExtraWidth)), static_cast<int>(kHeight)};
}

QColor AccentButton::titleColorFor(const Rgba& accent) {
    // Channels run from 0 to 255 and the result from 0 to 1. An accent of (255, 200, 0) gives
    // about 0.76 and takes the dark title, while (0, 0, 255) gives 0.114 and takes the white one.
    const double luma = (0.299 * accent.red + 0.587 * accent.green + 0.114 * accent.blue) / 255.0;
    if (luma > 0.55) return QColor::fromRgbF(0, 0, 0, 0.85f);
    return QColor(Qt::white);
}

QColor AccentButton::fillColor() const {
    const QColor accent = toQColor(EditorTheme::current().caret);
    return isDown() ? blendTowardsBlack(accent, 0.25) : accent;
}

QColor AccentButton::titleColor() const {
    return titleColorFor(EditorTheme::current().caret);
}

void AccentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, fillColor());
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawPath(path);
    }
    painter.setFont(titleFont());
    painter.setPen(titleColor());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- Pill button ----

ToolbarPillButton::ToolbarPillButton(const QString& iconName, const QString& title, bool inGroup,
                                     QWidget* parent)
    : QPushButton(parent), inGroup_(inGroup), labelText_(title), observer_([this] { update(); }) {
    setFlat(true);
    // Reached by Tab but not focused by a click, so using the toolbar with the mouse leaves the
    // keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setToolTip(title);
    // The title is kept in labelText_ and never set as the button's text, so assistive tools need
    // it given as the name.
    setAccessibleName(title);
    const QIcon icon = QIcon::fromTheme(iconName);
    if (!icon.isNull()) setIcon(icon);
    setIconSize(QSize(16, 16));
    setFixedSize(kRestWidth, kHeight);
    setAttribute(Qt::WA_Hover, true);
}

QFont ToolbarPillButton::titleFont() const {
    return titleFontOf(12.0, QFont::Medium);
}

// Recomputes the fixed width only on a real change. The 6 pixel gap matches the one in paintEvent,
// and the 16 added at the end leaves 8 on each side.
void ToolbarPillButton::setShowsTitle(bool shows) {
    if (shows == showsTitle_) return;
    showsTitle_ = shows;
    if (shows) {
        const double iconWidth = icon().isNull() ? 0 : iconSize().width() + 6;
        // Measured with titleFont(), since the widget's own font is not set to it. An icon of 16,
        // the gap of 6 and a title of 50.2 make 72.2, rounded up to 73, and a width of 89.
        const double width =
            std::ceil(iconWidth + QFontMetricsF(titleFont()).horizontalAdvance(labelText_)) + 16.0;
        setFixedSize(static_cast<int>(width), kHeight);
    } else {
        setFixedSize(kRestWidth, kHeight);
    }
    update();
}

// Press is tested before hover because a pressed pill is usually hovered too. Alone on a dark
// theme the steps are 0.10 at rest, 0.14 hovered and 0.18 pressed; in a group the rest value is 0,
// as the group paints the backing.
double ToolbarPillButton::fillAlpha() const {
    const bool dark = EditorTheme::current().dark();
    const double rest = inGroup_ ? 0.0 : (dark ? 0.10 : 0.06);
    if (isDown()) return rest + 0.08;
    if (hovering_) return rest + 0.04;
    return rest;
}

QColor ToolbarPillButton::fillColor() const {
    const bool dark = EditorTheme::current().dark();
    QColor base = dark ? QColor(Qt::white) : QColor(Qt::black);
    base.setAlphaF(static_cast<float>(fillAlpha()));
    return base;
}

void ToolbarPillButton::paintEvent(QPaintEvent*) {
    const EditorTheme theme = EditorTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The radius of a pill standing alone is half its height of 28, which makes its ends full half
    // circles.
    const double radius = inGroup_ ? kGroupedRadius : kAloneRadius;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius, radius);
    if (fillAlpha() > 0) {
        // Computed once, outside the lambda that is run for the bands.
        const QColor fill = fillColor();
        paintInBands(painter, rect(), kPillBandDeviceRows, 0,
                     [&] { painter.fillPath(path, fill); });
    }
    QColor tint = toQColor(theme.text);
    // A pill whose command is unavailable is drawn faded.
    if (!isEnabled()) tint.setAlphaF(0.35f);
    const QString title = showsTitle_ ? labelText_ : QString();
    const QSize iconSz = icon().isNull() ? QSize() : iconSize();
    const double titleWidth =
        title.isEmpty() ? 0 : QFontMetricsF(titleFont()).horizontalAdvance(title);
    const double contentWidth =
        iconSz.width() + (title.isEmpty() || iconSz.isEmpty() ? 0 : 6) + titleWidth;
    // Centres icon, gap and title as one block: 16 + 6 + 50 in a width of 88 starts at 8.
    double x = (width() - contentWidth) / 2;
    if (!iconSz.isEmpty()) {
        // The icon in the theme's text colour.
        QPixmap pixmap = icon().pixmap(iconSz, devicePixelRatioF());
        QPainter tinter(&pixmap);
        // SourceIn keeps the icon's shape and replaces its colours with the tint. The tint's alpha
        // multiplies in, so a disabled pill's icon fades along with its title.
        tinter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tinter.fillRect(pixmap.rect(), tint);
        // Painting on the pixmap must be finished before the pixmap is drawn through the widget's
        // painter.
        tinter.end();
        painter.drawPixmap(QPointF(x, (height() - iconSz.height()) / 2.0), pixmap);
        x += iconSz.width() + (title.isEmpty() ? 0 : 6);
    }
    if (!title.isEmpty()) {
        painter.setFont(titleFont());
        painter.setPen(tint);
        // The extra pixel of width keeps rounding from clipping the last glyph.
        painter.drawText(QRectF(x, 0, titleWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         title);
    }
}

void ToolbarPillButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QPushButton::enterEvent(event);
}

void ToolbarPillButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

// ---- Pill group ----

ToolbarPillGroup::ToolbarPillGroup(const std::vector<ToolbarPillButton*>& buttons, QWidget* parent)
    : QWidget(parent), pillButtons_(buttons), observer_([this] { update(); }) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kInset, kInset, kInset, kInset);
    layout->setSpacing(kSpacing);
    // Adding a button to the layout makes this group its Qt parent, and so its owner. The pointers
    // in pillButtons_ only refer to the buttons.
    for (auto* button : buttons) layout->addWidget(button);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The same strengths as a lone pill at rest. Grouped pills are children painted on top, and add
// only their hover or press shade to it.
QColor ToolbarPillGroup::fillColor() const {
    return EditorTheme::current().dark() ? QColor::fromRgbF(1, 1, 1, 0.10f)
                                         : QColor::fromRgbF(0, 0, 0, 0.06f);
}

void ToolbarPillGroup::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    // With pills 28 high and an inset of 3 above and below, the group is 34 high, so a radius of
    // 17 rounds its ends fully.
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    const QColor fill = fillColor();
    paintInBands(painter, rect(), kPillBandDeviceRows, 0, [&] { painter.fillPath(path, fill); });
}

}  // namespace tavrin::render
