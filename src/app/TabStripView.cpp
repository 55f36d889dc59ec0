/*
 * Draws a row of tabs for the windows grouped with one host window, and turns mouse, wheel, menu
 * and accessibility input into calls on the routing and on the windows. layoutTabs is the centre:
 * it takes the windows from tabWindows and stores frames and scroll state that painting, hit
 * testing and accessibility read, so it has to run before those frames are relied on. A left press
 * on the active tab may become a drag, which mouseMoveEvent reorders live and finishDrag ends.
 * Group changes come back as notifications that schedule a repaint, so the tab order itself lives
 * in the groups. installTabStrip adds a strip to a window once.
 */
#include "app/TabStripView.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolBar>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "app/AppWindows.h"
#include "app/WindowRouting.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"

namespace tavrin::app {

namespace {

using Controller = window::EditorWindowController;

// Shared by layoutTabs, which measures titles, and paintEvent, which draws them. Two different
// fonts would make the tab widths disagree with the text.
QFont titleFont() {
    QFont font = QApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

// The pin mark: a small drawn push pin (fonts have no glyph for it).
constexpr double kPinWidth = 7;
constexpr double kPinHeight = 10;
// A pinned tab's title starts 7 + 5 = 12 pixels further right.
constexpr double kPinGap = 5;
constexpr double kDotSize = 6;
// Covers the 6 pixel dot and a 6 pixel gap after it.
constexpr double kDotAdvance = 12;

// Draws from the top left corner of the mark's box. The offsets below are fixed numbers for a box
// of 7 by 10, so changing the two size constants alone would distort the mark.
void drawPin(QPainter& painter, QPointF topLeft, const QColor& color) {
    const double x = topLeft.x();
    const double y = topLeft.y();
    QPainterPath head;
    head.addRoundedRect(QRectF(x + 1, y, 5, 1.8), 0.8, 0.8);
    QPainterPath body;
    body.moveTo(x + 2, y + 1.8);
    body.lineTo(x + 5, y + 1.8);
    body.lineTo(x + 5.6, y + 5);
    body.lineTo(x + 1.4, y + 5);
    body.closeSubpath();
    QPainterPath base;
    base.addRoundedRect(QRectF(x, y + 5, kPinWidth, 1.5), 0.7, 0.7);
    painter.fillPath(head, color);
    painter.fillPath(body, color);
    painter.fillPath(base, color);
    QPen needle(color, 1.1, Qt::SolidLine, Qt::RoundCap);
    // The painter keeps this pen after the return; paintEvent sets its own pen before the next
    // stroke or text.
    painter.setPen(needle);
    painter.drawLine(QPointF(x + kPinWidth / 2, y + 6.5),
                     QPointF(x + kPinWidth / 2, y + kPinHeight));
}

// The close button's cross, centred on its frame.
void drawCross(QPainter& painter, const QRectF& frame, const QColor& color) {
    // The arms reach 3.5 pixels from the centre, a 7 pixel cross whatever the size of the frame.
    const QPointF c = frame.center();
    const double r = 3.5;
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(c.x() - r, c.y() - r), QPointF(c.x() + r, c.y() + r));
    painter.drawLine(QPointF(c.x() - r, c.y() + r), QPointF(c.x() + r, c.y() - r));
}

// The new-tab button's plus, centred on its frame on whole pixels (a
// glyph would take a font of its own for one character).
void drawPlus(QPainter& painter, const QRectF& frame, const QColor& color) {
    constexpr double kArm = 10;
    // The lines run at half coordinates so that a pen one pixel wide fills one pixel row or column
    // instead of blurring over two. A centre of (20.3, 15.7) gives left 16 and top 10: the upright
    // stands at x 20.5 and fills column 20, the bar lies at y 14.5 and fills row 14.
    const double left = std::floor(frame.center().x()) - 4;
    const double top = std::floor(frame.center().y()) - 5;
    painter.setPen(QPen(color, 1, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(left, top + 4.5), QPointF(left + kArm, top + 4.5));
    painter.drawLine(QPointF(left + 4.5, top), QPointF(left + 4.5, top + kArm));
}

// A scroll arrow's chevron, centred on its frame, pointing right or left.
void drawChevron(QPainter& painter, const QRectF& frame, bool right, const QColor& color) {
    const QPointF c = frame.center();
    // The sign turns the arrow: with 2.5 the middle point lies right of the two ends, with -2.5
    // left of them.
    const double dx = right ? 2.5 : -2.5;
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF points[] = {QPointF(c.x() - dx, c.y() - 5), QPointF(c.x() + dx, c.y()),
                              QPointF(c.x() - dx, c.y() + 5)};
    painter.drawPolyline(points, 3);
}

// A translucent black for light themes or white for dark ones, so the same call shades whatever
// background lies beneath.
QColor overlay(bool light, double lightAlpha, double darkAlpha) {
    QColor color = light ? QColor(0, 0, 0) : QColor(255, 255, 255);
    color.setAlphaF(static_cast<float>(light ? lightAlpha : darkAlpha));
    return color;
}

QColor withAlpha(const render::Rgba& rgba, double alpha) {
    return render::toQColor(rgba.withAlpha(rgba.alpha * alpha));
}

}  // namespace

// ---- Construction ----

TavrinTabStripView::TavrinTabStripView(WindowRouting& routing, QWidget* host, QWidget* parent)
    : QWidget(parent), hostWindow(host), windows_(routing.windows()), routing_(routing) {
    // Has to come before Qt first asks for this widget's accessible interface; otherwise Qt would
    // build its generic one and the tabs would not appear as children.
    installTabStripAccessibility();
    setObjectName(QStringLiteral("tabStrip"));
    setFixedHeight(kHeight);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tells Qt not to clear the background first, so paintEvent must cover the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Tabs"));
    auto& center = platform::NotificationCenter::defaultCenter();
    // Both notifications mean no more than a repaint here, since paintEvent reads the theme and
    // the tabs afresh.
    for (const char* name :
         {AppWindows::kTabGroupsChanged, render::EditorTheme::kThemeChangedNotification}) {
        notificationTokens_.push_back(center.addObserver(
            name, alive_.guard([this](const platform::Notification&) { windowsChanged(); })));
    }
    keyWindowObserver_ = windows_.onWindowDidBecomeKey.add([this] { windowsChanged(); });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &TavrinTabStripView::windowsChanged);
    // The host reports its title and modified state as events to itself, hence the filter. The
    // windows behind the other tabs are not filtered here.
    if (host) host->installEventFilter(this);
}

// The default centre is not owned by the strip, so the registrations have to be taken back by
// token when the strip goes.
TavrinTabStripView::~TavrinTabStripView() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (uint64_t token : notificationTokens_) center.removeObserver(token);
}

// Searches the window's whole tree of children; null for a null window or one without a strip.
// installTabStrip uses it to avoid a second strip.
TavrinTabStripView* TavrinTabStripView::of(const QWidget* window) {
    return window ? window->findChild<TavrinTabStripView*>() : nullptr;
}

// The one entry for outside changes. Frames are not recomputed here: paintEvent calls layoutTabs,
// so scheduling a repaint is enough, and several changes in one turn of the loop can share it.
void TavrinTabStripView::windowsChanged() {
    // update() only schedules: the repaint runs on a later turn of the loop.
    if (!isHidden()) update();
}

bool TavrinTabStripView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == hostWindow &&
        (event->type() == QEvent::ModifiedChange || event->type() == QEvent::WindowTitleChange)) {
        windowsChanged();
    }
    // The event is observed and not consumed, so the host still handles its own title and modified
    // changes.
    return QWidget::eventFilter(watched, event);
}

// ---- What the strip shows ----

std::vector<QWidget*> TavrinTabStripView::tabWindows() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!hostWindow) return {};
    std::vector<QWidget*> result;
    // The group's order is the tab order. A controller already marked closed is skipped, so its
    // tab disappears even while the window object still exists.
    for (QWidget* window : routing_.windowsInTabGroup(hostWindow.data())) {
        Controller* controller = AppWindows::controllerOf(window);
        if (controller && !controller->isWindowClosed) result.push_back(window);
    }
    // A window that is in no group, or whose group has no usable member, still shows itself as a
    // single tab. The result is therefore empty only without a host.
    if (result.empty()) result.push_back(hostWindow.data());
    return result;
}

// Qt keeps the marker "[*]" in a window title as the place for its modified sign. The strip draws
// a dot for that, so the marker is cut out: "notes.txt[*]" becomes "notes.txt", and a title of
// nothing but the marker becomes "Untitled".
QString TavrinTabStripView::title(const QWidget* window) {
    if (!window) return QStringLiteral("Untitled");
    QString text = window->windowTitle();
    text.remove(QStringLiteral("[*]"));
    return text.isEmpty() ? QStringLiteral("Untitled") : text;
}

// False for a window without a controller and for a controller in no group.
bool TavrinTabStripView::isPinned(const QWidget* window) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    Controller* controller = AppWindows::controllerOf(window);
    return controller && windows_.tabGroups().isPinned(controller);
}

// Reads the windows directly and needs no layout. Two tabs give, for example, "Tabs: notes.txt,
// Untitled".
QString TavrinTabStripView::accessibleLabel() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    QStringList titles;
    for (QWidget* window : tabWindows()) titles << title(window);
    return QStringLiteral("Tabs: ") + titles.join(QStringLiteral(", "));
}

// Rebuilds tabs_ from nothing, so a Tab pointer or reference taken earlier is invalid afterwards.
// The steps depend on each other: natural widths, a common scale, the decision to scroll, the
// offset, and last the frames.
void TavrinTabStripView::layoutTabs() {
    TAVRIN_ASSERT_MAIN_THREAD();
    tabs_.clear();
    for (QWidget* window : tabWindows()) tabs_.push_back(Tab{window, {}, {}});
    const QFontMetricsF metrics(titleFont());
    std::vector<double> natural;
    double sum = 0;
    for (const auto& tab : tabs_) {
        // The natural width is the title plus its padding, with a floor that keeps short titles
        // clickable.
        natural.push_back(std::max(metrics.horizontalAdvance(title(tab.window)) + kTitlePadding,
                                   kMinimumTabWidth));
        sum += natural.back();
    }
    const double n = std::max<double>(static_cast<double>(tabs_.size()), 1);
    const double available = width() - kLeading - kTabSpacing * (n - 1) - kPlusReserve;
    // Tabs shrink in proportion but are not stretched. Natural widths of 200 and 100 with 240
    // available give a scale of 0.8, so 160 and 80. In a very narrow strip the scale can turn
    // negative; the minimum width below absorbs that.
    const double scale = available < sum && sum > 0 ? available / sum : 1;
    const double top = (height() - kTabHeight) / 2;
    // The scroll state is reset first, so a strip that no longer scrolls leaves no old arrow
    // frames behind. Without scrolling the band is the whole strip.
    scrolls_ = false;
    scrollBackFrame_ = QRectF();
    scrollForwardFrame_ = QRectF();
    tabsArea_ = QRectF(0, 0, width(), height());
    // Reached without a host. The later code may therefore count on at least one tab whenever
    // scrolls_ is true.
    if (tabs_.empty()) {
        scrollOffset_ = 0;
        plusFrame_ = QRectF(12, top, kPlusWidth, kTabHeight);
        return;
    }
    std::vector<double> widths;
    double total = 0;
    for (double w : natural) {
        // The floor is applied again after scaling, and this is what can push the total past the
        // available width and start scrolling.
        widths.push_back(std::max(scale * w, kMinimumTabWidth));
        total += widths.back();
    }
    total += kTabSpacing * (n - 1);
    // Past the least width the tabs scroll: the plus button keeps the
    // strip's right end, the arrows stand before it and the tabs show in
    // the band left of them.
    constexpr double kFitSlack = 0.5;
    // Tabs scaled to fit add up to this limit exactly, apart from rounding. The half pixel of
    // slack keeps a rounding error from turning the arrows on.
    scrolls_ = total > width() - kLeading - kPlusReserve + kFitSlack;
    double start = kLeading;
    if (scrolls_) {
        // Placed from the right end inwards: plus, forward arrow, back arrow, and what remains is
        // the band for the tabs.
        plusFrame_ = QRectF(width() - kPlusReserve + kTabSpacing, top, kPlusWidth, kTabHeight);
        scrollForwardFrame_ = QRectF(plusFrame_.left() - kTabSpacing - kScrollButtonWidth, top,
                                     kScrollButtonWidth, kTabHeight);
        scrollBackFrame_ = scrollForwardFrame_.translated(-kScrollButtonWidth, 0);
        tabsArea_ = QRectF(0, 0, std::max(scrollBackFrame_.left() - kTabSpacing, 0.0), height());
        const double view = std::max(tabsArea_.right() - kLeading, 0.0);
        QWidget* current = currentWindow();
        // The active tab is brought into view only after the active window, the tab count or the
        // width has changed. Since each repaint lays out again, doing it unconditionally would
        // undo the user's own scrolling at once.
        if (current != scrolledFor_ || tabs_.size() != scrolledCount_ ||
            width() != scrolledWidth_) {
            // The active tab comes into view.
            scrolledFor_ = current;
            scrolledCount_ = tabs_.size();
            scrolledWidth_ = width();
            double left = 0;
            for (size_t i = 0; i < tabs_.size(); ++i) {
                if (tabs_[i].window == current) {
                    const double right = left + widths[i];
                    // The right edge is tested first and the left edge last, so a tab wider than
                    // the view shows its beginning. With a view of 300 and offset 0, a tab from
                    // 250 to 400 moves the offset to 100; one from 250 to 600 moves it to 300 and
                    // then back to 250.
                    if (right > scrollOffset_ + view) scrollOffset_ = right - view;
                    if (left < scrollOffset_) scrollOffset_ = left;
                    break;
                }
                left += widths[i] + kTabSpacing;
            }
        }
        // Tabs may have gone or the strip may have grown since the offset was set. The inner
        // maximum keeps the upper bound from falling below the lower one, which std::clamp
        // requires.
        scrollOffset_ = std::clamp(scrollOffset_, 0.0, std::max(total - view, 0.0));
        start = kLeading - scrollOffset_;
    } else {
        scrollOffset_ = 0;
    }
    double x = start;
    for (size_t i = 0; i < tabs_.size(); ++i) {
        auto& tab = tabs_[i];
        const double w = widths[i];
        tab.frame = QRectF(x, top, w, kTabHeight);
        // A pinned tab gets an empty close frame, which leftMouseDown reads as having no close
        // button.
        tab.closeFrame =
            isPinned(tab.window) ? QRectF() : QRectF(x + w - 23, top + 9.5, kCloseSize, kCloseSize);
        x += w + kTabSpacing;
    }
    // x already includes the spacing after the last tab, so the plus follows the row. While
    // scrolling its place was fixed above.
    if (!scrolls_) plusFrame_ = QRectF(x + 4, top, kPlusWidth, kTabHeight);
}

// Moves by one tab: 1 towards the last, -1 towards the first. With a view of 250 and tabs at 0 to
// 100, 110 to 210 and 220 to 320, a step forward sets the offset to 320 - 250 = 70, and a step
// back from there finds the first tab cut and returns to 0.
void TavrinTabStripView::scrollTabs(int direction) {
    TAVRIN_ASSERT_MAIN_THREAD();
    layoutTabs();
    if (!scrolls_ || direction == 0) return;
    const double view = std::max(tabsArea_.right() - kLeading, 0.0);
    // Positions along the row of tabs, the first at 0.
    double target = scrollOffset_;
    if (direction > 0) {
        // The first tab cut at the right comes wholly into view.
        for (const auto& tab : tabs_) {
            // Undoes the shift layoutTabs put into the frames, giving a position that does not
            // depend on the present offset.
            const double right = tab.frame.right() - kLeading + scrollOffset_;
            // The half pixel lets a tab that already ends flush with the view count as fully
            // visible; otherwise rounding could make a step stand still on it.
            if (right > scrollOffset_ + view + 0.5) {
                target = right - view;
                break;
            }
        }
    } else {
        // The last tab cut at the left comes wholly into view.
        for (auto it = tabs_.rbegin(); it != tabs_.rend(); ++it) {
            const double left = it->frame.left() - kLeading + scrollOffset_;
            if (left < scrollOffset_ - 0.5) {
                target = left;
                break;
            }
        }
    }
    // With no tab cut on that side the target is still the old offset. The layout that follows
    // clamps the value and refreshes the frames.
    scrollOffset_ = target;
    layoutTabs();
    update();
}

void TavrinTabStripView::paintEvent(QPaintEvent*) {
    const auto theme = render::EditorTheme::current();
    // A theme that does not say whether it is dark is treated as dark.
    const bool light = theme.isDark.has_value() && !*theme.isDark;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    painter.fillRect(rect(), render::toQColor(theme.tabBarBackground));
    painter.fillRect(QRectF(0, h - 1, w, 1), overlay(light, 0.08, 0.06));

    // Painting does its own layout, so the frames match the present titles, width and group even
    // when nothing else ran layoutTabs since the last change.
    layoutTabs();
    QWidget* current = currentWindow();
    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    painter.save();
    // Keeps half-scrolled tabs from being drawn under the arrows and the plus. The nested clips
    // below intersect with it instead of replacing it.
    painter.setClipRect(tabsArea_);
    for (const auto& tab : tabs_) {
        if (!tab.frame.intersects(tabsArea_)) continue;
        const bool active = current && tab.window == current;
        const bool pinned = isPinned(tab.window);
        QPainterPath path;
        path.addRoundedRect(tab.frame, kCornerRadius, kCornerRadius);
        if (active) {
            painter.fillPath(path, render::toQColor(theme.tabActiveBackground));
            painter.setPen(QPen(overlay(light, 0.1, 0.1), 1));
            painter.drawPath(path);
            painter.save();
            // Cuts the two pixel accent line to the tab's rounded corners.
            painter.setClipPath(path, Qt::IntersectClip);
            painter.fillRect(QRectF(tab.frame.left(), tab.frame.top(), tab.frame.width(), 2),
                             render::toQColor(theme.caret));
            painter.restore();
        } else {
            painter.fillPath(path, overlay(light, 0.04, 0.05));
        }
        double x = tab.frame.left() + 10;
        const double midY = tab.frame.center().y();
        if (pinned) {
            drawPin(painter, QPointF(x, midY - kPinHeight / 2), render::toQColor(theme.mutedText));
            x += kPinWidth + kPinGap;
        }
        // The pin and the dot each move x on, so a pinned tab with unsaved changes shows both
        // before its title.
        if (tab.window && tab.window->isWindowModified()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(render::toQColor(theme.caret));
            painter.drawEllipse(QRectF(x, midY - kDotSize / 2, kDotSize, kDotSize));
            painter.setBrush(Qt::NoBrush);
            x += kDotAdvance;
        }
        // The title may run to 8 pixels before the tab's edge, or to 4 before the cross on the
        // active unpinned tab, the one case where the cross is drawn.
        double limit = tab.frame.right() - 8;
        if (active && !pinned) {
            drawCross(painter, tab.closeFrame, render::toQColor(theme.mutedText));
            limit = tab.closeFrame.left() - 4;
        }
        // A long title is cut at the limit, without an ellipsis (and with
        // its tab where the tabs' band ends).
        painter.save();
        painter.setClipRect(QRectF(x, tab.frame.top(), std::max(limit - x, 0.0), kTabHeight),
                            Qt::IntersectClip);
        painter.setFont(font);
        painter.setPen(render::toQColor(active ? theme.text : theme.mutedText));
        // drawText takes the baseline, so the font's full height is centred on the tab and the
        // ascent added to the top.
        const double baseline = midY - metrics.height() / 2 + metrics.ascent();
        painter.drawText(QPointF(x, baseline), title(tab.window));
        painter.restore();
    }
    painter.restore();

    if (scrolls_) {
        // Each arrow dims when there is nothing further that way.
        const double view = std::max(tabsArea_.right() - kLeading, 0.0);
        // The end of the row in unscrolled positions, comparable with the offset plus the view.
        // The half pixel tolerances match those in scrollTabs, so a dimmed arrow is one that would
        // not move the tabs.
        const double end = tabs_.back().frame.right() - kLeading + scrollOffset_;
        const bool back = scrollOffset_ > 0.5;
        const bool forward = scrollOffset_ + view < end - 0.5;
        const QColor muted = render::toQColor(theme.mutedText);
        QColor dimmed = muted;
        dimmed.setAlphaF(0.35F);
        drawChevron(painter, scrollBackFrame_, false, back ? muted : dimmed);
        drawChevron(painter, scrollForwardFrame_, true, forward ? muted : dimmed);
    }
    drawPlus(painter, plusFrame_, render::toQColor(theme.mutedText));

    // The ghost of a tab about to be torn off follows the pointer sideways,
    // over the rest of the strip.
    if (dragging_ && detachIntent_ && pressedActiveTab_) {
        // Looked up by window, because reordering during the drag may have changed the tab's
        // index. If the window is no longer a tab, no ghost is drawn.
        const auto it = std::ranges::find_if(
            tabs_, [&](const Tab& tab) { return tab.window == pressedActiveTab_->window; });
        if (it != tabs_.end()) {
            const QRectF ghost(dragPoint_.x() - it->frame.width() / 2, (h - it->frame.height()) / 2,
                               it->frame.width(), it->frame.height());
            QPainterPath path;
            path.addRoundedRect(ghost, 6, 6);
            painter.fillPath(path, withAlpha(theme.tabActiveBackground, 0.65));
            painter.setPen(QPen(withAlpha(theme.caret, 0.8), 1));
            painter.drawPath(path);
        }
    }
}

// ---- Selecting and closing ----

void TavrinTabStripView::select(QWidget* window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!window) return;
    // The chosen window takes over the host's place and size before it is shown, so switching tabs
    // looks like one window changing its content.
    if (hostWindow && window != hostWindow) window->setGeometry(hostWindow->geometry());
    if (Controller* controller = AppWindows::controllerOf(window)) {
        windows_.showController(controller);
    } else {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

// Closing goes through the window's own close, which may still be refused; the strip removes
// nothing itself and learns of the result from the groups.
void TavrinTabStripView::closeTab(QWidget* window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!window) return;
    // The question about unsaved changes needs a window on screen.
    if (!window->isVisible() && hostWindow) select(window);
    window->close();
}

// ---- Mouse ----

const TavrinTabStripView::Tab* TavrinTabStripView::tabAt(QPointF point) const {
    // A tab scrolled out of the band is not under the pointer.
    if (!tabsArea_.contains(point)) return nullptr;
    // The result points into tabs_ and lasts until the next layoutTabs. Callers lay out first,
    // take the tab, and pass on its window.
    const auto it =
        std::ranges::find_if(tabs_, [&](const Tab& tab) { return tab.frame.contains(point); });
    return it == tabs_.end() ? nullptr : &*it;
}

void TavrinTabStripView::mousePressEvent(QMouseEvent* event) {
    const QPointF point = event->position();
    if (event->button() == Qt::LeftButton) {
        leftMouseDown(point);
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        // A middle click closes the tab under it, pinned or not.
        layoutTabs();
        if (const Tab* tab = tabAt(point)) closeTab(tab->window);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

// The order of the tests decides who gets a click where areas meet: arrows, then the plus with its
// slop, then the tabs. The slop around the plus therefore wins over a neighbouring tab.
void TavrinTabStripView::leftMouseDown(QPointF point) {
    layoutTabs();
    if (scrolls_) {
        if (scrollBackFrame_.contains(point)) {
            scrollTabs(-1);
            return;
        }
        if (scrollForwardFrame_.contains(point)) {
            scrollTabs(1);
            return;
        }
    }
    if (plusFrame_.adjusted(-kPlusSlop, -kPlusSlop, kPlusSlop, kPlusSlop).contains(point)) {
        if (onNewTab) onNewTab();
        return;
    }
    const Tab* tab = tabAt(point);
    if (!tab) return;
    if (tab->window && tab->window == currentWindow()) {
        // The emptiness test matters: an empty frame widened by the slop would become a small
        // square at the strip's origin, and a press there could close a pinned tab.
        if (!tab->closeFrame.isEmpty() &&
            tab->closeFrame.adjusted(-kCloseSlop, -kCloseSlop, kCloseSlop, kCloseSlop)
                .contains(point)) {
            closeTab(tab->window);
            return;
        }
        // The press is only remembered. It becomes a drag once mouseMoveEvent sees it travel far
        // enough, and a plain click ends in resetDrag.
        pressedActiveTab_ = PressedTab{tab->window, point};
        return;
    }
    // A click anywhere on an inactive tab only selects it.
    select(tab->window);
}

void TavrinTabStripView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressedActiveTab_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF point = event->position();
    if (!dragging_) {
        const QPointF d = point - pressedActiveTab_->start;
        // Small jitter during a click must not reorder tabs. Once past the threshold the drag
        // stays on, even if the pointer comes back to its start.
        if (std::hypot(d.x(), d.y()) <= kDragThreshold) return;
        dragging_ = true;
    }
    dragPoint_ = point;
    // Leaving the strip by more than the detach distance, above or below, stops reordering and
    // shows the ghost. Coming back clears the intent, so the choice is made on release.
    if (point.y() < -kDetachDistance) {
        detachIntent_ = true;
        update();
        return;
    }
    detachIntent_ = point.y() > height() + kDetachDistance;
    if (detachIntent_) {
        update();
        return;
    }
    // Live reorder: one step each time the pointer crosses a neighbour's centre.
    Controller* controller = AppWindows::controllerOf(pressedActiveTab_->window);
    if (!controller) {
        update();
        return;
    }
    layoutTabs();
    std::ptrdiff_t target = 0;
    std::optional<std::ptrdiff_t> currentIndex;
    // Counts the other tabs whose centre lies left of the pointer. That is the index the tab has
    // after being taken out, which is how TabGroups::move counts too. With A, B, C and A dragged
    // past B's centre, the target is 1 against a current index of 0, giving B, A, C; the next move
    // finds 1 equal to 1 and rests.
    for (size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i].window == pressedActiveTab_->window) {
            currentIndex = static_cast<std::ptrdiff_t>(i);
        } else if (tabs_[i].frame.center().x() < point.x()) {
            ++target;
        }
    }
    if (currentIndex ? *currentIndex != target : target != 0) {
        routing_.moveTab(controller, target);
        // The move changed the order, so the frames are renewed before the next event compares
        // centres.
        layoutTabs();
    }
    update();
}

void TavrinTabStripView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    finishDrag(event->globalPosition().toPoint());
    event->accept();
}

void TavrinTabStripView::wheelEvent(QWheelEvent* event) {
    layoutTabs();
    if (!scrolls_) {
        QWidget::wheelEvent(event);
        return;
    }
    // One tab per notch; down and right go towards the last tab.
    const QPoint delta = event->angleDelta();
    // The stronger axis wins, and the sign is flipped because Qt reports turning down or right as
    // negative. Small deltas add up: three of -50 give 150, which is one step forward with 30 kept
    // for the next event.
    wheelRemainder_ += std::abs(delta.x()) > std::abs(delta.y()) ? -delta.x() : -delta.y();
    constexpr int kNotch = 120;
    while (std::abs(wheelRemainder_) >= kNotch) {
        const int direction = wheelRemainder_ > 0 ? 1 : -1;
        wheelRemainder_ -= direction * kNotch;
        scrollTabs(direction);
    }
    event->accept();
}

// Takes the release point in screen coordinates. Without a detach intent there is nothing left to
// move, since reordering was done live, and only the drag state is cleared.
void TavrinTabStripView::finishDrag(QPoint s) {
    Controller* dragged =
        pressedActiveTab_ ? AppWindows::controllerOf(pressedActiveTab_->window) : nullptr;
    if (dragging_ && detachIntent_ && dragged) {
        QWidget* pressedWindow = pressedActiveTab_->window.data();
        Controller* target = nullptr;
        // Walks from the front so that of overlapping windows the topmost one takes the tab. The
        // dragged tab's own window and closed, hidden or minimised ones cannot be targets.
        for (Controller* candidate : windows_.windowsFrontToBack()) {
            QWidget* t = candidate->window();
            if (!t || t == pressedWindow || candidate->isWindowClosed || !t->isVisible() ||
                t->isMinimized()) {
                continue;
            }
            const QRect frame = t->geometry();
            // A drop counts only in a band along the top of the window's geometry; further down,
            // the tab is torn off into a window of its own.
            if (QRect(frame.x(), frame.y(), frame.width(), kDropBand).contains(s)) {
                target = candidate;
                break;
            }
        }
        if (target) {
            const QRect frame = target->window()->geometry();
            const auto count =
                static_cast<std::ptrdiff_t>(routing_.windowsInTabGroup(target->window()).size());
            const double fraction =
                frame.width() > 0 ? double(s.x() - frame.x()) / frame.width() : 1.0;
            // A group of n tabs has n + 1 places to insert at, and the width is divided evenly
            // among them. With 3 tabs and a drop at 600 of 1000 pixels, 0.6 times 4 is 2.4, so
            // index 2. The clamp covers the fraction 1.0, which would give 4.
            const auto index = std::clamp<std::ptrdiff_t>(
                static_cast<std::ptrdiff_t>(std::floor(fraction * double(count + 1))), 0, count);
            routing_.moveTab(dragged, target, index, false);
        } else if (dragged->window()) {
            // The offset puts the new window up and left of the pointer, so that the pointer lands
            // inside it.
            routing_.detachTab(dragged, s - QPoint(kTearOffX, kTearOffY));
        }
    }
    // Runs on every path, since a press left behind would make later mouse moves continue the
    // drag.
    resetDrag();
}

void TavrinTabStripView::resetDrag() {
    pressedActiveTab_.reset();
    dragging_ = false;
    detachIntent_ = false;
    update();
}

// ---- Context menu ----

std::unique_ptr<QMenu> TavrinTabStripView::makeContextMenu(QPointF point) {
    TAVRIN_ASSERT_MAIN_THREAD();
    layoutTabs();
    const Tab* tab = tabAt(point);
    if (!tab || !tab->window) return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    // The actions run later, when the tab may be gone and tabs_ rebuilt. They hold the window
    // weakly instead of the Tab pointer.
    QPointer<QWidget> window = tab->window;
    auto* pin =
        menu->addAction(isPinned(window) ? QStringLiteral("Unpin Tab") : QStringLiteral("Pin Tab"));
    connect(pin, &QAction::triggered, this,
            alive_.guard([this, window](bool) { togglePinFromMenu(window); }));
    auto* detach = menu->addAction(QStringLiteral("Move Tab to New Window"));
    // A lone tab already has its window to itself.
    detach->setEnabled(tabWindows().size() >= 2);
    connect(detach, &QAction::triggered, this,
            alive_.guard([this, window](bool) { detachFromMenu(window); }));
    menu->addSeparator();
    auto* close = menu->addAction(QStringLiteral("Close Tab"));
    connect(close, &QAction::triggered, this,
            alive_.guard([this, window](bool) { closeFromMenu(window); }));
    return menu;
}

void TavrinTabStripView::contextMenuEvent(QContextMenuEvent* event) {
    // Outside every tab there is no menu of ours, and none of the window's.
    event->accept();
    auto menu = makeContextMenu(event->pos());
    if (!menu) return;
    // popup returns at once, so the local owner must let go of the menu. From here it deletes
    // itself when it closes.
    QMenu* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->popup(event->globalPos());
}

void TavrinTabStripView::togglePinFromMenu(QWidget* window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    Controller* controller = AppWindows::controllerOf(window);
    if (!controller) return;
    // A tab found in no group gets pinned.
    const bool inGroup = windows_.tabGroups().location(controller).has_value();
    // The pin state is read when the action fires, not when the menu was built, so it toggles
    // whatever holds at that moment.
    routing_.setTabPinned(controller, inGroup ? !windows_.tabGroups().isPinned(controller) : true);
}

void TavrinTabStripView::detachFromMenu(QWidget* window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    Controller* controller = AppWindows::controllerOf(window);
    if (!controller || !hostWindow) return;
    // Placed a little down and right of the host, so that the new window does not cover it
    // exactly.
    routing_.detachTab(controller,
                       hostWindow->pos() + QPoint(kMovedWindowOffset, kMovedWindowOffset));
}

void TavrinTabStripView::closeFromMenu(QWidget* window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    closeTab(window);
}

// ---- Installation ----

TavrinTabStripView* installTabStrip(WindowRouting& routing, Controller& controller,
                                    std::function<void(QWidget* window)> newTab) {
    auto* window = controller.window();
    if (!window) return nullptr;
    // A second call for the same window returns the strip it has and drops the new callback.
    if (auto* existing = TavrinTabStripView::of(window)) return existing;
    // A fixed bar above everything the window's content stacks at its top.
    auto* bar = new QToolBar(window);
    bar->setObjectName(QStringLiteral("tabStripBar"));
    bar->setMovable(false);
    bar->setFloatable(false);
    // With this policy a right click on the bar is not passed to the window, whose default menu
    // could hide toolbars. The hidden toggle action below keeps the bar out of such a menu as
    // well.
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    bar->toggleViewAction()->setVisible(false);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->layout()->setContentsMargins(0, 0, 0, 0);
    bar->layout()->setSpacing(0);
    bar->setStyleSheet(QStringLiteral("QToolBar { border: 0px; padding: 0px; spacing: 0px; }"));
    auto* strip = new TavrinTabStripView(routing, window, bar);
    bar->addWidget(strip);
    window->addToolBar(Qt::TopToolBarArea, bar);
    // Held weakly because the callback is stored in the strip; a press on the plus passes the host
    // on only while it exists.
    QPointer<QWidget> host = window;
    strip->onNewTab = [newTab = std::move(newTab), host] {
        if (newTab && host) newTab(host.data());
    };
    return strip;
}

// ---- Accessibility ----

namespace {

class TabStripAccessible;

// One tab: a page tab that selects its window when pressed.
class TabElementAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Both pointers are weak: assistive software may hold the element after the tab's window or
    // the strip has gone, and the methods below test for that.
    TabElementAccessible(QWidget* target, TavrinTabStripView* strip)
        : target(target), strip(strip) {}

    bool isValid() const override { return !strip.isNull(); }
    // A tab is no QObject, so Qt cannot find its interface through an object. TabStripAccessible
    // registers the elements and keeps their ids instead.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return strip ? strip->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return strip ? QAccessible::queryAccessibleInterface(strip.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? TavrinTabStripView::title(target) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.checkable = true;
        const bool active = strip && target && strip->currentWindow() == target;
        s.selected = active;
        s.checked = active;
        if (!strip || !target) s.invalid = true;
        return s;
    }
    // Reads the frames of the last layout, turned into screen coordinates; empty when the window
    // is no longer among the tabs.
    QRect rect() const override {
        if (!strip || !target) return {};
        for (const auto& tab : strip->tabs()) {
            if (tab.window == target) {
                return QRect(strip->mapToGlobal(tab.frame.topLeft().toPoint()),
                             tab.frame.size().toSize());
            }
        }
        return {};
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast must come before the conversion to void*: the action interface is the second
        // base, so its address differs from that of the object.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Pressing selects the tab's window while both still exist.
        if (name == pressAction() && strip && target) strip->select(target);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    QPointer<QWidget> target;
    QPointer<TavrinTabStripView> strip;
};

// The strip: a page-tab list named after its tabs.
class TabStripAccessible final : public QAccessibleWidget {
public:
    explicit TabStripAccessible(TavrinTabStripView* strip)
        : QAccessibleWidget(strip, QAccessible::PageTabList) {}
    // The registered elements belong to Qt's accessibility cache and would outlive this object
    // unless they are deleted by id.
    ~TabStripAccessible() override { dropElements(0); }

    TavrinTabStripView* strip() const { return static_cast<TavrinTabStripView*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return strip()->accessibleLabel();
        return QAccessibleWidget::text(t);
    }
    // Also the point where the elements are brought up to date, so callers that ask for the count
    // before the children see the present tabs. The const casts are needed because Qt declares
    // these queries const.
    int childCount() const override {
        const_cast<TabStripAccessible*>(this)->refresh();
        return static_cast<int>(elements_.size());
    }
    QAccessibleInterface* child(int index) const override {
        // Refreshes only an empty list, so that indices stay steady while a caller walks the
        // children.
        if (elements_.empty()) const_cast<TabStripAccessible*>(this)->refresh();
        if (index < 0 || index >= static_cast<int>(elements_.size())) return nullptr;
        return QAccessible::accessibleInterface(elements_[static_cast<size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (size_t i = 0; i < elements_.size(); ++i) {
            if (QAccessible::accessibleInterface(elements_[i]) == child) return static_cast<int>(i);
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            if (auto* element = child(i); element && element->rect().contains(x, y)) return element;
        }
        return nullptr;
    }

private:
    // One element per tab, kept for as long as its window stays a tab.
    void refresh() {
        // Frames and windows must be current before they are matched with the elements.
        strip()->layoutTabs();
        std::vector<QAccessible::Id> next;
        for (const auto& tab : strip()->tabs()) {
            QAccessible::Id found = 0;
            for (QAccessible::Id id : elements_) {
                auto* element =
                    static_cast<TabElementAccessible*>(QAccessible::accessibleInterface(id));
                // Reusing the id keeps a reference held by a screen reader valid when tabs are
                // added or reordered. A new element is registered only for a window without one.
                if (element && element->target == tab.window) found = id;
            }
            if (!found) {
                found = QAccessible::registerAccessibleInterface(
                    new TabElementAccessible(tab.window, strip()));
            }
            next.push_back(found);
        }
        // Done after the new list is complete, so that what is deleted is exactly what no tab took
        // over.
        for (QAccessible::Id id : elements_) {
            if (std::ranges::find(next, id) == next.end())
                QAccessible::deleteAccessibleInterface(id);
        }
        elements_ = std::move(next);
    }
    void dropElements(size_t keep) {
        while (elements_.size() > keep) {
            QAccessible::deleteAccessibleInterface(elements_.back());
            elements_.pop_back();
        }
    }

    std::vector<QAccessible::Id> elements_;
};

QAccessibleInterface* tabStripAccessibleFactory(const QString&, QObject* object) {
    if (auto* strip = qobject_cast<TavrinTabStripView*>(object)) {
        return new TabStripAccessible(strip);
    }
    // Null means this factory has no answer, and Qt goes on to its other factories for the object.
    return nullptr;
}

}  // namespace

// Called from each strip's constructor; the flag lets the first call alone register the factory.
void installTabStripAccessibility() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(tabStripAccessibleFactory);
}

}  // namespace tavrin::app
