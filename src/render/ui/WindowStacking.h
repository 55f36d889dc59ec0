#pragma once
// Panels and alerts over the window they belong to. An X window manager
// keeps a window above the one it names as its transient parent
// (WM_TRANSIENT_FOR) and lets it take the focus from that window; a panel
// without one is a stranger to it, buried by any raise of another window.
// Qt writes the transient parent only for dialog, tool and similar window
// types (not for plain windows), and only when it maps the window. And a
// window manager raises a window alone: its panels come back above it only
// when they are raised after it, and a panel that waits for its answer gets
// the keys only when it is activated after its window. Main thread only.

#include <functional>
#include <vector>

class QWidget;

namespace tavrin::render {

// The top-level window a panel shown now belongs to: `preferred`'s window
// when given; else the active window, unless that is the panel itself or a
// window above it; else the application's front window (see
// setFrontWindowProvider); else a visible window of its own. Null when
// there is none.
QWidget* panelOwnerWindow(const QWidget* panel, QWidget* preferred = nullptr);

// What panelOwnerWindow asks for the window in front when no window of the
// application is active (another application's is, or none yet): the
// application's key window.
void setFrontWindowProvider(std::function<QWidget*()> provider);

// The window a panel stays above: its parent's window, else its transient
// parent's. Null for a window of its own.
QWidget* transientOwner(const QWidget& panel);

// Makes `owner`'s window the panel's transient parent (a widget parent
// stays as it is). The window manager reads it when it maps the panel, so
// a panel on screen with another one is hidden and shown again.
void setTransientOwner(QWidget& panel, QWidget* owner);

// Shows the panel above its owner (`owner`, else panelOwnerWindow):
// transient parent, show, raise and activate.
void presentPanel(QWidget& panel, QWidget* owner = nullptr);

// The visible panels and alerts above `window`; the modal one among them
// that blocks it (window-modal or application-modal over it; the one shown
// last when several wait), if any.
std::vector<QWidget*> panelsOver(const QWidget& window);
QWidget* modalPanelOver(const QWidget& window);

// After `window` was raised: its panels come above it again and the modal
// one, if any, takes the keys.
void raisePanelsOver(const QWidget& window);

}  // namespace tavrin::render
