// The editor window's toolbar: items built from their identifiers (pills,
// the Find · Filter · CSV group, the Follow toggle, spaces), the display
// mode (icon only, or icon and title inside the pill), the user's saved set
// and the actions the window answers itself.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

#include "platform/Queues.h"
#include "render/ui/ThemedButtons.h"
#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"
#include "window/WindowToolbar.h"

namespace tavrin::window {

namespace {

// Actions the window answers itself; the others travel the command chain.
bool isWindowAction(std::string_view action) {
    // Each of these five names has its own branch in performToolbarAction. A name listed here
    // without such a branch would do nothing when its pill is clicked, because the hook gets just
    // the names that are not listed.
    return action == "saveDocument" || action == "toolbarFind" || action == "toggleFilterBar" ||
           action == "toggleCSVMode" || action == "toggleWordWrap";
}

// The name the command chain knows a toolbar action by: the window's
// Compare is the File menu's Compare With, Jobs the application's panel.
std::string chainActionName(const std::string& action) {
    // Both the enabled query and the click translate through here, so they ask about and run the
    // same command. For instance, a pill carrying "compareWith" is checked and performed as
    // "compareWithFile"; names without a mapping pass unchanged.
    if (action == "compareWith") return "compareWithFile";
    if (action == "toolbarJobs") return "showJobsPanel";
    return action;
}

// Decides the default item set, both when the toolbar is installed and when the defaults are
// restored.
bool isTailMode(const document::TavrinDocument& document) {
    return document.openMode().kind == document::LargeFileOpenMode::Kind::tail;
}

// A small line drawing of the item (16 × 16, drawn in black: the pill tints
// it with the theme's text colour).
QIcon drawnIcon(const std::string& identifier) {
    // 32 device pixels at a ratio of 2 give a 16 × 16 logical canvas, so the coordinates below run
    // from 0 to 16. The ratio has to be set before the painter starts on the pixmap for the
    // painter to work in those units.
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The handle leaves the lens at about 45°: 0.7 r on both axes lies almost on the circle. With
    // centre 6.5 and r = 4.5 it runs from 9.65 to 14.6 on each axis, still inside the 16-unit
    // canvas.
    auto magnifier = [&p](double x, double y, double r) {
        p.drawEllipse(QPointF(x, y), r, r);
        p.drawLine(QPointF(x + r * 0.7, y + r * 0.7), QPointF(x + r * 1.8, y + r * 1.8));
    };
    const std::string& id = identifier;
    if (id == "tavrin.find") {
        magnifier(6.5, 6.5, 4.5);
    } else if (id == "tavrin.filter") {
        p.drawLine(QPointF(2, 4), QPointF(14, 4));
        p.drawLine(QPointF(4.5, 8), QPointF(11.5, 8));
        p.drawLine(QPointF(7, 12), QPointF(9, 12));
    } else if (id == "tavrin.csv") {
        p.drawRoundedRect(QRectF(2, 2.5, 12, 11), 1.5, 1.5);
        p.drawLine(QPointF(2, 6.5), QPointF(14, 6.5));
        p.drawLine(QPointF(2, 10), QPointF(14, 10));
        p.drawLine(QPointF(6, 2.5), QPointF(6, 13.5));
        p.drawLine(QPointF(10, 2.5), QPointF(10, 13.5));
    } else if (id == "tavrin.save") {
        p.drawRoundedRect(QRectF(2, 2, 12, 12), 1.5, 1.5);
        p.drawRect(QRectF(5, 2, 6, 4));
        p.drawRect(QRectF(4.5, 9, 7, 5));
    } else if (id == "tavrin.markers") {
        p.drawLine(QPointF(4, 11), QPointF(11, 4));
        p.drawLine(QPointF(6, 13), QPointF(13, 6));
        p.drawLine(QPointF(11, 4), QPointF(13, 6));
        p.drawLine(QPointF(2, 14.5), QPointF(14, 14.5));
    } else if (id == "tavrin.compare") {
        p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 1.5, 1.5);
        p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
    } else if (id == "tavrin.jobs") {
        p.drawEllipse(QPointF(8, 8), 3, 3);
        for (int i = 0; i < 8; ++i) {
            // Eight rays 45° apart, from radius 4.5 to 6.5, which leaves a gap around the hub of
            // radius 3. At i = 2 the angle is 90°, and since y grows downwards that ray runs from
            // (8, 12.5) to (8, 14.5).
            const double a = i * 3.14159265 / 4;
            p.drawLine(QPointF(8 + 4.5 * std::cos(a), 8 + 4.5 * std::sin(a)),
                       QPointF(8 + 6.5 * std::cos(a), 8 + 6.5 * std::sin(a)));
        }
    } else if (id == "tavrin.quickopen") {
        p.drawRoundedRect(QRectF(2.5, 1.5, 8, 12), 1, 1);
        magnifier(10, 10, 2.5);
    } else if (id == "tavrin.palette") {
        p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 1.5, 1.5);
        p.drawPolyline(QPolygonF({QPointF(4, 6), QPointF(6.5, 8), QPointF(4, 10)}));
        p.drawLine(QPointF(8, 10.5), QPointF(12, 10.5));
    } else if (id == "tavrin.clipboard") {
        p.drawRoundedRect(QRectF(3, 3, 10, 12), 1.5, 1.5);
        p.drawRect(QRectF(6, 1.5, 4, 3));
    } else if (id == "tavrin.goto") {
        p.drawLine(QPointF(2, 8), QPointF(11, 8));
        p.drawPolyline(QPolygonF({QPointF(8, 5), QPointF(11, 8), QPointF(8, 11)}));
        p.drawLine(QPointF(14, 3), QPointF(14, 13));
    } else if (id == "tavrin.findinfiles") {
        p.drawPolyline(QPolygonF({QPointF(8, 13), QPointF(1.5, 13), QPointF(1.5, 3), QPointF(6, 3),
                                  QPointF(7.5, 5), QPointF(14, 5), QPointF(14, 7)}));
        magnifier(11, 10.5, 2.5);
    } else if (id == "tavrin.wordwrap") {
        p.drawLine(QPointF(2, 4), QPointF(14, 4));
        QPainterPath path(QPointF(2, 8));
        path.lineTo(11, 8);
        // The arc starts at 90°, the top of its rectangle at (11, 8) where the line ended, and
        // sweeps 180° clockwise to (11, 12). The next line then runs back left to (6, 12), the tip
        // of the arrowhead drawn afterwards.
        path.arcTo(QRectF(9, 8, 4, 4), 90, -180);
        path.lineTo(6, 12);
        p.drawPath(path);
        p.drawPolyline(QPolygonF({QPointF(8, 10), QPointF(6, 12), QPointF(8, 14)}));
    } else if (id == "tavrin.split") {
        p.drawRoundedRect(QRectF(2.5, 1.5, 11, 13), 1.5, 1.5);
        p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
    } else if (id == "tavrin.bookmark") {
        p.drawPolygon(QPolygonF(
            {QPointF(4, 2), QPointF(12, 2), QPointF(12, 14), QPointF(8, 10.5), QPointF(4, 14)}));
    } else if (id == kToolbarFollow) {
        p.drawLine(QPointF(8, 2), QPointF(8, 11));
        p.drawPolyline(QPolygonF({QPointF(4.5, 7.5), QPointF(8, 11), QPointF(11.5, 7.5)}));
        p.drawLine(QPointF(3, 14), QPointF(13, 14));
    } else {
        // An identifier without a drawing gives a null icon.
        return {};
    }
    // Painting has to finish before the pixmap is handed to the icon, since a pixmap should not be
    // copied while a painter is still active on it.
    p.end();
    return QIcon(pixmap);
}

// The desktop theme's icon (or its symbolic variant), else the drawn one.
QIcon toolbarIcon(const std::string& identifier, const std::string& themeName) {
    const QString name = QString::fromStdString(themeName);
    // The plain name is tried before the symbolic one. fromTheme gives a null icon when the theme
    // has no match, and that is what moves the search on to the next candidate and finally to the
    // drawing.
    for (const QString& candidate : {name, name + QStringLiteral("-symbolic")}) {
        const QIcon icon = QIcon::fromTheme(candidate);
        if (!icon.isNull()) return icon;
    }
    return drawnIcon(identifier);
}

}  // namespace

std::function<bool(EditorWindowController&, const std::string&, bool)>&
EditorWindowController::toolbarCommandHook() {
    // One hook shared by all controllers, returned by reference so that it can be assigned from
    // outside. The last argument tells the two uses apart: false asks whether the command can run
    // now, true performs it. While no hook is set, the actions that travel the chain count as
    // disabled.
    static std::function<bool(EditorWindowController&, const std::string&, bool)> hook;
    return hook;
}

void EditorWindowController::installToolbar() {
    // A second call keeps the existing toolbar and its items.
    if (toolbar_) return;
    toolbar_ = new QToolBar(window_);
    toolbar_->setObjectName(QString::fromUtf8(kToolbarIdentifier));
    toolbar_->setWindowTitle(QStringLiteral("Toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // The main window's built-in popup menu lists the toggle action of its toolbars; hiding the
    // action keeps this toolbar from being switched off there.
    toolbar_->toggleViewAction()->setVisible(false);
    // With this policy Qt emits the signal below instead of showing a menu of its own. The point
    // arrives in toolbar coordinates, hence the mapping to global ones before the menu pops up.
    toolbar_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(toolbar_, &QToolBar::customContextMenuRequested, this,
            [this](const QPoint& at) { showToolbarContextMenu(toolbar_->mapToGlobal(at)); });
    window_->addToolBar(Qt::TopToolBarArea, toolbar_);
    // Bars the window gains later (the tab strip) start a row of their own
    // under the toolbar.
    window_->addToolBarBreak(Qt::TopToolBarArea);

    const auto configuration = storedToolbarConfiguration();
    // Set before the change signal is connected, so the starting mode queues no update. The items
    // inserted below read the mode from the toolbar, which is why it must be in place first.
    toolbar_->setToolButtonStyle(configuration.showsTitles ? Qt::ToolButtonTextBesideIcon
                                                           : Qt::ToolButtonIconOnly);
    // The display mode may change at any time; the items follow on the
    // next turn of the main loop.
    QPointer<EditorWindowController> weakSelf = this;
    toolbarDisplayModeObservation_ =
        connect(toolbar_, &QToolBar::toolButtonStyleChanged, this, [weakSelf] {
            if (weakSelf) weakSelf->toolbarDisplayModeChanged();
        });
    // The default set is used just when no list is present at all. A list that is present but
    // empty counts as a choice and leaves the toolbar without items.
    for (const auto& identifier : configuration.identifiers.value_or(
             toolbarDefaultItemIdentifiers(isTailMode(*document_)))) {
        // The position is the number of items so far, not the loop position, so an identifier that
        // yields no item leaves no gap: if the second of three is skipped, the third goes in at
        // index 1.
        insertToolbarItem(identifier, static_cast<int>(toolbarItems_.size()));
    }
    applyToolbarDisplayModeToAllItems();
    validateToolbarItems();
}

// Builds the item without touching the toolbar. Except for Follow, the action stays unset and the
// view has no parent yet; insertToolbarItem supplies the action, which then owns the view. An
// empty result means the identifier is unknown or does not apply to this window.
std::optional<EditorWindowController::ToolbarItem> EditorWindowController::makeToolbarItem(
    const std::string& identifier) {
    ToolbarItem item;
    item.identifier = identifier;
    item.paletteLabel = toolbarPaletteLabel(identifier);
    if (identifier == kToolbarSpace || identifier == kToolbarFlexibleSpace) {
        // A space is a plain widget, so the display mode and the validation pass both skip it when
        // they look for pills.
        auto* space = new QWidget();
        space->setObjectName(QString::fromStdString(identifier));
        if (identifier == kToolbarSpace) {
            space->setFixedWidth(render::ToolbarPillButton::kRestWidth / 2);
        } else {
            // Expanding takes the width the other items leave over; several flexible spaces share
            // it.
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        }
        item.view = space;
        return item;
    }
    if (identifier == kToolbarFollow) {
        // The window's own Follow button, which exists only for a followed
        // tail; elsewhere the item would be a button that does nothing.
        installFollowButton();
        if (!followToggleButton_) return std::nullopt;
        item.label = "Follow";
        item.view = followToggleButton_;
        // Since this item brings its own action, insertToolbarItem does not wrap the view in a new
        // one, and removeToolbarItems recognises the action and keeps it.
        item.action = followToolbarAction_;
        return item;
    }
    auto makePill = [this](const ToolbarItemSpec& spec, bool inGroup) {
        auto* pill =
            new render::ToolbarPillButton(QString(), QString::fromStdString(spec.title), inGroup);
        pill->setIcon(toolbarIcon(spec.identifier, spec.icon));
        pill->setObjectName(QString::fromStdString(spec.identifier));
        // validateToolbarItems reads the action back from this property, so the widget itself is
        // the link between a pill and its command.
        pill->setProperty("tavrinAction", QString::fromStdString(spec.action));
        QPointer<EditorWindowController> weakSelf = this;
        // Copied because the click handler outlives the spec, which is just a reference to a local
        // or temporary of the caller.
        const std::string action = spec.action;
        connect(pill, &QPushButton::clicked, this, [weakSelf, action] {
            if (weakSelf) weakSelf->performToolbarAction(action);
        });
        return pill;
    };
    if (identifier == kToolbarActions) {
        std::vector<render::ToolbarPillButton*> pills;
        // Pills in the group have their own identifiers and actions but are not entries of
        // toolbarItems_. toolbarItem finds the group by its own identifier, and code that has to
        // reach the pills must go through pillButtons().
        for (const auto& spec : toolbarActionGroupItems()) pills.push_back(makePill(spec, true));
        auto* group = new render::ToolbarPillGroup(pills);
        group->setObjectName(QString::fromUtf8(kToolbarActions));
        item.label = "Actions";
        item.menuTitle = "Actions";
        item.view = group;
        return item;
    }
    const auto spec = toolbarItemSpec(identifier);
    // An identifier with no spec, for instance an outdated one in a saved set, is dropped here and
    // the rest of the set still loads.
    if (!spec) return std::nullopt;
    item.label = spec->title;
    item.menuTitle = spec->title;
    item.view = makePill(*spec, false);
    return item;
}

// Keeps toolbarItems_ and the toolbar's actions in the same order, since the index into one is
// used to find the place in the other.
void EditorWindowController::insertToolbarItem(const std::string& identifier, int index) {
    if (!toolbar_) return;
    auto item = makeToolbarItem(identifier);
    if (!item) return;
    // Out-of-range positions are pulled to the nearest end: with four items, -1 becomes 0 and 9
    // becomes 4, which appends.
    index = std::clamp(index, 0, static_cast<int>(toolbarItems_.size()));
    // The action now at this index becomes the right-hand neighbour, so it must be looked up
    // before the vector changes. A null pointer makes insertAction append.
    QAction* before = index < static_cast<int>(toolbarItems_.size())
                          ? toolbarItems_[static_cast<size_t>(index)].action.data()
                          : nullptr;
    if (!item->action) {
        auto* action = new QWidgetAction(toolbar_);
        // The widget action takes ownership of the view, so deleting the action later deletes the
        // widget too.
        action->setDefaultWidget(item->view);
        item->action = action;
    }
    item->action->setObjectName(QString::fromStdString(identifier));
    toolbar_->insertAction(before, item->action);
    // The item is moved from here on; the code below reaches it through its place in the vector
    // instead.
    toolbarItems_.insert(toolbarItems_.begin() + index, std::move(*item));
    // As the toolbar takes an item, the item takes the current display mode.
    applyToolbarDisplayMode(toolbarItems_[static_cast<size_t>(index)], toolbarShowsTitles());
    validateToolbarItems();
}

void EditorWindowController::removeToolbarItems() {
    for (auto& item : toolbarItems_) {
        // The action may already have been destroyed elsewhere; then there is nothing left to take
        // out.
        if (!item.action) continue;
        toolbar_->removeAction(item.action);
        // The Follow button's action is kept for the next time it is shown.
        if (item.action != followToolbarAction_) delete item.action.data();
    }
    toolbarItems_.clear();
}

// Gives the items in toolbar order, with an identifier repeated if it occurs more than once. The
// customisation dialog starts from this list.
std::vector<std::string> EditorWindowController::toolbarItemIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& item : toolbarItems_) identifiers.push_back(item.identifier);
    return identifiers;
}

// Returns the first match, or null. The pointer leads into toolbarItems_, so inserting or removing
// items makes it invalid; don't keep it across a refill.
const EditorWindowController::ToolbarItem* EditorWindowController::toolbarItem(
    const std::string& identifier) const {
    for (const auto& item : toolbarItems_) {
        if (item.identifier == identifier) return &item;
    }
    return nullptr;
}

// The toolbar's button style is the single record of the display mode; no separate flag has to be
// kept in step. Without a toolbar the answer is false.
bool EditorWindowController::toolbarShowsTitles() const {
    return toolbar_ && toolbar_->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
}

// Does not touch the items itself. Changing the style emits toolButtonStyleChanged, which leads to
// toolbarDisplayModeChanged and, a turn later, to the pills. Setting the mode already in force
// emits nothing.
void EditorWindowController::setToolbarShowsTitles(bool showsTitles) {
    if (!toolbar_) return;
    storeToolbarShowsTitles(showsTitles);
    toolbar_->setToolButtonStyle(showsTitles ? Qt::ToolButtonTextBesideIcon
                                             : Qt::ToolButtonIconOnly);
}

void EditorWindowController::setToolbarItemIdentifiers(
    const std::vector<std::string>& identifiers) {
    // The set is stored even if this window has no toolbar, in which case the refill does nothing.
    // This call rebuilds this window's toolbar alone.
    storeToolbarItemIdentifiers(identifiers);
    refillToolbar(identifiers);
}

void EditorWindowController::restoreDefaultToolbarItems() {
    // The default set is decided per window (Follow in tail mode), so the
    // saved set is dropped rather than replaced by this window's default.
    clearStoredToolbarItemIdentifiers();
    refillToolbar(toolbarDefaultItemIdentifiers(isTailMode(*document_)));
}

// Rebuilds everything rather than moving items around, so pills are created anew and earlier
// pointers to items or their views no longer hold. The Follow action is the exception and is
// reused.
void EditorWindowController::refillToolbar(const std::vector<std::string>& identifiers) {
    if (!toolbar_) return;
    removeToolbarItems();
    for (const auto& identifier : identifiers) {
        insertToolbarItem(identifier, static_cast<int>(toolbarItems_.size()));
    }
}

void EditorWindowController::applyToolbarDisplayMode(ToolbarItem& item, bool showsTitles) {
    if (auto* group = qobject_cast<render::ToolbarPillGroup*>(item.view.data())) {
        for (auto* pill : group->pillButtons()) {
            // Pills already in the wanted mode are left alone.
            if (pill->showsTitle() != showsTitles) pill->setShowsTitle(showsTitles);
        }
        // Resized after the pills have changed, so the group fits their new widths.
        group->adjustSize();
        item.label = showsTitles ? "" : "Actions";
    } else if (auto* pill = qobject_cast<render::ToolbarPillButton*>(item.view.data())) {
        pill->setShowsTitle(showsTitles);
        // With titles off the label is the menu title, or the palette label if that is empty.
        item.label =
            showsTitles ? "" : (item.menuTitle.empty() ? item.paletteLabel : item.menuTitle);
    } else {
        // Other views, such as the spaces, keep their label and action text as they are.
        return;
    }
    // The label is what the item is called beside its view (accessibility
    // and the overflow); blank while the pills carry their own titles.
    if (item.action) item.action->setText(QString::fromStdString(item.label));
}

void EditorWindowController::applyToolbarDisplayModeToAllItems() {
    if (!window_ || !toolbar_) return;
    const bool showsTitles = toolbarShowsTitles();
    for (auto& item : toolbarItems_) applyToolbarDisplayMode(item, showsTitles);
}

void EditorWindowController::toolbarDisplayModeChanged() {
    QPointer<EditorWindowController> weakSelf = this;
    // The mode is read when the posted call runs, not when it is queued, so two quick changes both
    // end in the latest mode. By then the controller may be gone or its window closed, which is
    // why both are checked again.
    platform::mainLoop().post([weakSelf] {
        if (weakSelf && !weakSelf->isWindowClosed) weakSelf->applyToolbarDisplayModeToAllItems();
    });
}

void EditorWindowController::showToolbarContextMenu(const QPoint& globalPosition) {
    // popup() returns at once, so the menu has to live on the heap; it deletes itself when it
    // closes.
    auto* menu = new QMenu(window_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto* iconOnly = menu->addAction(QStringLiteral("Icon Only"));
    auto* iconAndText = menu->addAction(QStringLiteral("Icon and Text"));
    iconOnly->setCheckable(true);
    iconAndText->setCheckable(true);
    // The two entries are not in an exclusive group. Their marks are right because the menu is
    // built afresh from the current mode at each opening.
    iconOnly->setChecked(!toolbarShowsTitles());
    iconAndText->setChecked(toolbarShowsTitles());
    menu->addSeparator();
    auto* customize = menu->addAction(QStringLiteral("Customize Toolbar\u2026"));
    QPointer<EditorWindowController> weakSelf = this;
    connect(iconOnly, &QAction::triggered, this, [weakSelf] {
        if (weakSelf) weakSelf->setToolbarShowsTitles(false);
    });
    connect(iconAndText, &QAction::triggered, this, [weakSelf] {
        if (weakSelf) weakSelf->setToolbarShowsTitles(true);
    });
    connect(customize, &QAction::triggered, this, [weakSelf] {
        if (weakSelf) weakSelf->presentToolbarCustomization();
    });
    menu->popup(globalPosition);
}

// ---- Actions ----

bool EditorWindowController::toolbarActionEnabled(const std::string& action) const {
    // Saving and finding are enabled whatever the window's state.
    if (action == "saveDocument" || action == "toolbarFind") return true;
    // No answer from the filter check counts as disabled.
    if (action == "toggleFilterBar") return validateFilterAction(action).value_or(false);
    if (action == "toggleCSVMode" || action == "toggleWordWrap") {
        return validateMenuItem(action).enabled;
    }
    auto& hook = toolbarCommandHook();
    // The hook takes a non-const controller because the same function also performs commands.
    // Passing false here merely asks, and a hook used with this query must not change the window.
    return hook && hook(const_cast<EditorWindowController&>(*this), chainActionName(action), false);
}

// Sets the enabled state of the pills alone. A view that is neither a pill nor a group leaves the
// list empty and is not touched. It runs after an insertion and after a performed action; other
// state changes that affect a pill need a call of their own.
void EditorWindowController::validateToolbarItems() {
    for (const auto& item : toolbarItems_) {
        if (!item.view) continue;
        std::vector<QPushButton*> pills;
        if (auto* group = qobject_cast<render::ToolbarPillGroup*>(item.view.data())) {
            pills.assign(group->pillButtons().begin(), group->pillButtons().end());
        } else if (auto* pill = qobject_cast<render::ToolbarPillButton*>(item.view.data())) {
            pills.push_back(pill);
        }
        for (auto* pill : pills) {
            pill->setEnabled(
                toolbarActionEnabled(pill->property("tavrinAction").toString().toStdString()));
        }
    }
}

void EditorWindowController::performToolbarAction(const std::string& action) {
    probe(action.c_str());
    // The guard again: the pill's state may be older than the window's.
    if (!toolbarActionEnabled(action)) return;
    if (action == "saveDocument") {
        saveDocument();
    } else if (action == "toolbarFind") {
        toolbarFind();
    } else if (action == "toggleFilterBar") {
        performFilterAction(action);
    } else if (action == "toggleCSVMode") {
        csvMode().toggle();
    } else if (action == "toggleWordWrap") {
        setWordWrap(!wordWrapEnabled);
    } else if (!isWindowAction(action)) {
        // The same hook that answered the enabled query above, now called with true to run the
        // command. Its result is not used.
        if (auto& hook = toolbarCommandHook()) hook(*this, chainActionName(action), true);
    }
    // The action may have closed the window, and then the pills are left alone. Otherwise they are
    // checked again, since the action may have changed what is possible now.
    if (!isWindowClosed) validateToolbarItems();
}

void EditorWindowController::toolbarFind() {
    probe("toolbarFind");
    toggleFindBar();
}

// ---- Customisation ----

void EditorWindowController::presentToolbarCustomization() {
    if (!window_) return;
    auto* dialog = new QDialog(window_);
    // open() at the end returns at once, so the dialog lives on the heap and deletes itself when
    // closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("ToolbarCustomization"));
    dialog->setWindowTitle(QStringLiteral("Customize Toolbar"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(
        QStringLiteral("Check the items to show; drag them to change their order."), dialog));
    auto* list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("toolbarItems"));
    // Dragging moves the rows within the list, and their order from top to bottom becomes the
    // toolbar's order from left to right.
    list->setDragDropMode(QAbstractItemView::InternalMove);
    auto addRow = [list](const std::string& identifier, bool shown) {
        auto* row =
            new QListWidgetItem(QString::fromStdString(toolbarPaletteLabel(identifier)), list);
        // The row shows the palette label, so the identifier is stored beside it for reading back
        // on OK.
        row->setData(Qt::UserRole, QString::fromStdString(identifier));
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled);
        row->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
    };
    const auto shown = toolbarItemIdentifiers();
    // Shown items come first in their present order, so pressing OK without changes gives back the
    // same set. Allowed items not on the toolbar follow, unchecked.
    for (const auto& identifier : shown) addRow(identifier, true);
    for (const auto& identifier : toolbarAllowedItemIdentifiers()) {
        if (std::ranges::find(shown, identifier) == shown.end()) addRow(identifier, false);
    }
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults,
        dialog);
    layout->addWidget(buttons);
    QPointer<EditorWindowController> weakSelf = this;
    // Cancel just closes the dialog. Its role matches neither branch of the clicked handler below,
    // so nothing is stored.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(
        buttons, &QDialogButtonBox::clicked, dialog,
        [weakSelf, dialog, buttons, list](QAbstractButton* button) {
            // Restore Defaults has the reset role and OK the accept role. Restoring takes effect
            // at once and closes the dialog, ignoring the checks and order in the list.
            const auto role = buttons->buttonRole(button);
            if (role == QDialogButtonBox::ResetRole) {
                if (weakSelf) weakSelf->restoreDefaultToolbarItems();
                dialog->accept();
            } else if (role == QDialogButtonBox::AcceptRole) {
                std::vector<std::string> chosen;
                // Unchecked rows are skipped wherever they stand. With rows A, B, C and B
                // unchecked, the set becomes A, C; with none checked, an empty set is stored and
                // the toolbar is emptied.
                for (int i = 0; i < list->count(); ++i) {
                    if (list->item(i)->checkState() != Qt::Checked) continue;
                    chosen.push_back(list->item(i)->data(Qt::UserRole).toString().toStdString());
                }
                // The controller may be gone while the dialog is still open; the choice is then
                // dropped and the dialog simply closes.
                if (weakSelf) weakSelf->setToolbarItemIdentifiers(chosen);
                dialog->accept();
            }
        });
    dialog->open();
}

}  // namespace tavrin::window
