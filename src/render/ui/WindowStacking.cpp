/*
 * Works out which window a panel stands over from the links between the widgets themselves, so no
 * list of panels is kept. presentPanel chooses an owner, links the panel to it and then shows it.
 * panelsOver follows the same links from the owner's side, and raisePanelsOver uses it to restore
 * the order after a raise. The only state held here is the front window provider.
 */
#include "render/ui/WindowStacking.h"

#include <QApplication>
#include <QMainWindow>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tavrin::render {

namespace {

// The widget of a top-level QWindow of this application.
QWidget* widgetOf(const QWindow* window) {
    // Without this check, null would match the first top-level widget that has no native handle
    // yet.
    if (!window) return nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowHandle() == window) return top;
    }
    return nullptr;
}

std::function<QWidget*()>& frontWindowProvider() {
    // Built on first use, so a provider can be set at any point of start-up.
    static std::function<QWidget*()> provider;
    return provider;
}

}  // namespace

QWidget* transientOwner(const QWidget& panel) {
    if (!panel.isWindow()) return nullptr;
    if (QWidget* parent = panel.parentWidget()) return parent->window();
    if (const QWindow* handle = panel.windowHandle()) {
        QWidget* owner = widgetOf(handle->transientParent());
        if (owner != &panel) return owner;
    }
    return nullptr;
}

namespace {

// Whether `window` stays above `panel` (is it, one of its panels, or theirs).
bool isAbove(const QWidget* window, const QWidget* panel) {
    // Bounded, should two windows ever name each other.
    constexpr int kMaximumDepth = 16;
    int depth = 0;
    // The walk starts at `window` itself. With a dialog over a tool over a main window, the dialog
    // is above both, while the main window is above neither.
    for (const QWidget* w = window; w && depth < kMaximumDepth; w = transientOwner(*w), ++depth) {
        if (w == panel) return true;
    }
    return false;
}

}  // namespace

void setFrontWindowProvider(std::function<QWidget*()> provider) {
    frontWindowProvider() = std::move(provider);
}

QWidget* panelOwnerWindow(const QWidget* panel, QWidget* preferred) {
    if (preferred) return preferred->window();
    if (QWidget* active = QApplication::activeWindow()) {
        // Taking a window that already stands above the panel as its owner would close a loop.
        if (!panel || !isAbove(active, panel)) return active;
    }
    if (const auto& provider = frontWindowProvider()) {
        if (QWidget* front = provider(); front && front->isVisible() && front != panel)
            return front->window();
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top != panel && top->isVisible() && top->windowType() == Qt::Window &&
            !transientOwner(*top) && qobject_cast<QMainWindow*>(top))
            return top;
    }
    return nullptr;
}

void setTransientOwner(QWidget& panel, QWidget* owner) {
    if (!panel.isWindow() || panel.parentWidget()) return;
    QWidget* window = owner ? owner->window() : nullptr;
    // Keeps the links free of loops, also for an owner that the caller or the provider named: a
    // main window cannot be put over its own dialog.
    if (window == &panel || (window && isAbove(window, &panel))) return;
    // Handles made now; the owner's is needed to name it.
    if (window) (void)window->winId();
    (void)panel.winId();
    QWindow* handle = panel.windowHandle();
    QWindow* parent = window ? window->windowHandle() : nullptr;
    // An unchanged owner returns here, which spares a visible panel the hide and show below.
    if (!handle || handle->transientParent() == parent) return;
    const bool shown = panel.isVisible();
    // Mapped again, the window manager reads the new parent.
    if (shown) panel.hide();
    handle->setTransientParent(parent);
    if (shown) panel.show();
}

void presentPanel(QWidget& panel, QWidget* owner) {
    // The owner is set before the show, so a panel shown for the first time is mapped with it and
    // need not be hidden again.
    setTransientOwner(panel, panelOwnerWindow(&panel, owner));
    panel.show();
    panel.raise();
    panel.activateWindow();
}

std::vector<QWidget*> panelsOver(const QWidget& window) {
    std::vector<QWidget*> panels;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == &window || !top->isVisible() || top->windowType() == Qt::ToolTip ||
            top->windowType() == Qt::Popup)
            continue;
        // Direct panels only; a panel over another panel belongs to that one's list.
        if (transientOwner(*top) == &window) panels.push_back(top);
    }
    return panels;
}

QWidget* modalPanelOver(const QWidget& window) {
    const auto panels = panelsOver(window);
    // The one shown last, when several wait.
    if (QWidget* top = QApplication::activeModalWidget();
        top && std::ranges::find(panels, top) != panels.end())
        return top;
    // When the active modal widget is not over this window, the first modal panel in the list is
    // taken.
    const auto modal = std::ranges::find_if(
        panels, [](const QWidget* panel) { return panel->windowModality() != Qt::NonModal; });
    return modal == panels.end() ? nullptr : *modal;
}

void raisePanelsOver(const QWidget& window) {
    QWidget* modal = modalPanelOver(window);
    for (QWidget* panel : panelsOver(window)) {
        // The modal panel is left for last so that it ends up on top of the others.
        if (panel != modal) panel->raise();
    }
    if (modal) {
        modal->raise();
        modal->activateWindow();
    }
}

}  // namespace tavrin::render
