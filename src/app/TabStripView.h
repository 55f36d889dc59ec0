#pragma once
// The tab strip drawn at the top of every editor window: one tab per window
// of the host window's tab group (title, pin mark, edited dot, a close button
// on the active tab), then a plus button. Tabs that do not fit at their least
// width scroll sideways between two arrow buttons (and with the wheel), the
// plus button stays at the strip's right end and the active tab is scrolled
// into view whenever it, the tabs or the width change. The strip owns no tab state: it
// lays out and paints from the application's tab groups on every pass, and
// every change (select, close, reorder by dragging, tear-off, drop on another
// window's strip, pin, move to a new window) goes through the application's
// window routing. Main thread only.

#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"

class QMenu;
class QToolBar;

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppWindows;
class WindowRouting;

class TavrinTabStripView final : public QWidget {
    Q_OBJECT
public:
    // Geometry of the strip and its tabs, in logical pixels.
    static constexpr int kHeight = 42;
    static constexpr double kTabHeight = 32;
    static constexpr double kMinimumTabWidth = 128;
    static constexpr double kTitlePadding = 54;
    static constexpr double kLeading = 8;
    static constexpr double kTabSpacing = 4;
    static constexpr double kPlusReserve = 42;
    static constexpr double kPlusWidth = 28;
    static constexpr double kCloseSize = 13;
    static constexpr double kCornerRadius = 7;
    // The two scroll arrows shown when the tabs do not fit.
    static constexpr double kScrollButtonWidth = 22;
    // Interaction thresholds.
    static constexpr double kDragThreshold = 4;
    static constexpr double kDetachDistance = 24;
    static constexpr double kPlusSlop = 4;
    static constexpr double kCloseSlop = 3;
    // A drop lands on another window when it is within this band at the top
    // of the window's client area (menu bar and tab strip).
    static constexpr int kDropBand = 76;
    // A torn-off window's top-left corner lies this far up and left of the
    // pointer.
    static constexpr int kTearOffX = 120;
    static constexpr int kTearOffY = 40;
    // "Move Tab to New Window" from the menu: this far right and down.
    static constexpr int kMovedWindowOffset = 60;

    struct Tab {
        QPointer<QWidget> window;
        QRectF frame;
        QRectF closeFrame;  // empty for a pinned tab
    };
    struct PressedTab {
        QPointer<QWidget> window;
        QPointF start;
    };

    // The strip of `hostWindow`'s group; its moves go through `routing`.
    TavrinTabStripView(WindowRouting& routing, QWidget* hostWindow, QWidget* parent = nullptr);
    ~TavrinTabStripView() override;

    QPointer<QWidget> hostWindow;
    std::function<void()> onNewTab;

    // The windows shown as tabs, in group order.
    std::vector<QWidget*> tabWindows() const;
    // Rebuilds `tabs()` and `plusFrame()` for the strip's current width.
    void layoutTabs();
    // Brings a tab's window forward in the host window's place.
    void select(QWidget* window);
    // Closes a tab's window (asking about unsaved changes on a visible window).
    void closeTab(QWidget* window);

    // The title a window's tab shows ("Untitled" for an empty title).
    static QString title(const QWidget* window);
    bool isPinned(const QWidget* window) const;
    // The host window (there are no native tab groups here).
    QWidget* currentWindow() const { return hostWindow.data(); }
    // "Tabs: " followed by the titles.
    QString accessibleLabel() const;

    const std::vector<Tab>& tabs() const { return tabs_; }
    QRectF plusFrame() const { return plusFrame_; }
    // Whether the tabs are wider than the strip (the arrows show), the band
    // the tabs show in, and the arrows (empty when the tabs fit).
    bool scrolls() const { return scrolls_; }
    QRectF tabsArea() const { return tabsArea_; }
    QRectF scrollBackFrame() const { return scrollBackFrame_; }
    QRectF scrollForwardFrame() const { return scrollForwardFrame_; }
    // Scrolls by one tab: towards the first (negative) or the last tab.
    void scrollTabs(int direction);
    const std::optional<PressedTab>& pressedActiveTab() const { return pressedActiveTab_; }
    bool dragging() const { return dragging_; }
    bool detachIntent() const { return detachIntent_; }
    QPointF dragPoint() const { return dragPoint_; }

    // The context menu of the tab at `point` (none outside every tab).
    std::unique_ptr<QMenu> makeContextMenu(QPointF point);
    // Context menu actions; each reads the tab's window from the action.
    void togglePinFromMenu(QWidget* window);
    void detachFromMenu(QWidget* window);
    void closeFromMenu(QWidget* window);

    // The strip of an editor window, when it has one.
    static TavrinTabStripView* of(const QWidget* window);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowsChanged();
    const Tab* tabAt(QPointF point) const;
    void leftMouseDown(QPointF point);
    void finishDrag(QPoint globalPosition);
    void resetDrag();

    AppWindows& windows_;
    WindowRouting& routing_;
    std::vector<Tab> tabs_;
    QRectF plusFrame_;
    bool scrolls_ = false;
    QRectF tabsArea_;
    QRectF scrollBackFrame_;
    QRectF scrollForwardFrame_;
    // How far the tabs are scrolled (0 shows the first), and what the
    // active tab was last scrolled into view for.
    double scrollOffset_ = 0;
    QPointer<QWidget> scrolledFor_;
    size_t scrolledCount_ = 0;
    int scrolledWidth_ = -1;
    // Wheel turns not yet a whole step.
    int wheelRemainder_ = 0;
    std::optional<PressedTab> pressedActiveTab_;
    bool dragging_ = false;
    QPointF dragPoint_;
    bool detachIntent_ = false;
    std::vector<uint64_t> notificationTokens_;
    platform::ObserverToken keyWindowObserver_;
    // Notifications and menu choices that come after the strip has gone are
    // dropped.
    platform::OwnerToken alive_;
};

// Puts a strip first above the controller's window content; its plus
// button asks `newTab` for a new untitled tab in that window.
TavrinTabStripView* installTabStrip(WindowRouting& routing,
                                    window::EditorWindowController& controller,
                                    std::function<void(QWidget* window)> newTab);

// Makes the strip known to accessibility as a page-tab list of page tabs.
void installTabStripAccessibility();

}  // namespace tavrin::app
