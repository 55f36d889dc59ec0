/*
 * Builds the window's toolbar from the saved configuration and keeps its items in step with the
 * display mode, the available width and the state of their commands. installToolbar() has to run
 * first; until then changes are at most stored. Except for spaces, an item has a view for the bar
 * and a menu form, which serves the overflow menu and, in text-only mode, a text button in the
 * bar. Pills and their menu forms both end in performToolbarAction(), while Follow is left to the
 * live file feature. A mode change travels through the bar's button style and its change signal.
 */
#include "window/WindowToolbarController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSizePolicy>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "document/TavrinDocument.h"
#include "platform/Queues.h"
#include "render/ui/ThemedButtons.h"
#include "window/ActionRegistry.h"

namespace tavrin::window {

namespace {

// The name the command chain knows a toolbar action by: the window's
// Compare is the File menu's Compare With, Jobs the application's panel.
constexpr std::pair<std::string_view, std::string_view> kChainNames[] = {
    {"compareWith", "compareWithFile"},
    {"toolbarJobs", "showJobsPanel"},
};

// Names without an entry pass unchanged: "compareWith" becomes "compareWithFile", while
// "showQuickOpen" stays as it is.
std::string chainActionName(const std::string& action) {
    const auto it = std::ranges::find(kChainNames, action,
                                      &std::pair<std::string_view, std::string_view>::first);
    return it == std::end(kChainNames) ? action : std::string(it->second);
}

bool isTailMode(const document::TavrinDocument& document) {
    return document.openMode().kind == document::LargeFileOpenMode::Kind::tail;
}

// A small line drawing of the item (16 × 16, drawn in black: the pill tints
// it with the theme's text colour).
QIcon drawnIcon(const std::string& identifier) {
    QPixmap pixmap(32, 32);
    // 32 pixels at a ratio of 2 give a 16 by 16 drawing area, so the coordinates below are in that
    // space and the icon stays sharp on dense screens.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    auto magnifier = [&p](double x, double y, double r) {
        p.drawEllipse(QPointF(x, y), r, r);
        // 0.7 is about the cosine of 45 degrees, so the handle starts on the rim. For the Find
        // icon, centre 6.5 and radius 4.5, it runs from 9.65 to 14.6 on both axes.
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
            // Eight spokes 45 degrees apart, from radius 4.5 to 6.5, leave a gap around the hub of
            // radius 3.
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
        // Half a circle clockwise around (11, 10): it begins at (11, 8), where the line above
        // ended, and stops at (11, 12), from where the next line runs back to the left.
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
        // An identifier without a drawing gets a null icon.
        return {};
    }
    p.end();
    return QIcon(pixmap);
}

// Qt's tool button style for a display mode, and back (a label under the
// icon counts as icon and label).
Qt::ToolButtonStyle toolButtonStyle(ToolbarDisplayMode mode) {
    switch (mode) {
        case ToolbarDisplayMode::iconOnly:
            return Qt::ToolButtonIconOnly;
        case ToolbarDisplayMode::iconAndLabel:
            return Qt::ToolButtonTextBesideIcon;
        case ToolbarDisplayMode::labelOnly:
            return Qt::ToolButtonTextOnly;
    }
    // Covers a value outside the enumerators; the same fallback as in toRaw().
    return Qt::ToolButtonIconOnly;
}

ToolbarDisplayMode displayModeOf(Qt::ToolButtonStyle style) {
    switch (style) {
        case Qt::ToolButtonTextBesideIcon:
        case Qt::ToolButtonTextUnderIcon:
            return ToolbarDisplayMode::iconAndLabel;
        case Qt::ToolButtonTextOnly:
            return ToolbarDisplayMode::labelOnly;
        // Includes Qt::ToolButtonFollowStyle, which has no display mode of its own.
        default:
            return ToolbarDisplayMode::iconOnly;
    }
}

// The width the toolbar's layout gives a widget at the least (its minimum
// size as a layout item sees it).
int minimumLayoutWidth(const QWidget& widget) {
    const QSizePolicy::Policy policy = widget.sizePolicy().horizontalPolicy();
    int width = 0;
    // An Ignored policy leaves the hints out altogether. A widget that may shrink counts with its
    // minimum hint, and another one with at least its preferred width.
    if (policy != QSizePolicy::Ignored) {
        width = (policy & QSizePolicy::ShrinkFlag)
                    ? widget.minimumSizeHint().width()
                    : std::max(widget.sizeHint().width(), widget.minimumSizeHint().width());
    }
    // An explicit minimum overrides the hints, which is how the fixed space gets its width.
    if (widget.minimumWidth() > 0) width = widget.minimumWidth();
    // An empty widget reports a hint of -1; the clamp turns it into 0, so a flexible space claims
    // no room when the overflow is worked out.
    return std::clamp(width, 0, widget.maximumWidth());
}

// The display modes as the context menu and the customisation offer them.
const std::vector<std::pair<const char*, ToolbarDisplayMode>>& toolbarDisplayModeTitles() {
    static const std::vector<std::pair<const char*, ToolbarDisplayMode>> titles{
        {"Icon and Text", ToolbarDisplayMode::iconAndLabel},
        {"Icon Only", ToolbarDisplayMode::iconOnly},
        {"Text Only", ToolbarDisplayMode::labelOnly},
    };
    return titles;
}

// Runs `handler` after each resize of the watched widget and as it shows.
class ResizeWatcher final : public QObject {
public:
    ResizeWatcher(QObject* parent, std::function<void()> handler)
        : QObject(parent), handler_(std::move(handler)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter runs before the watched widget handles the event itself, but its size has
        // already changed, so the handler can read the new width. The event is then passed on, not
        // consumed.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) handler_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> handler_;
};

// The desktop theme's icon (or its symbolic variant), else the drawn one.
QIcon toolbarIcon(const std::string& identifier, const std::string& themeName) {
    const QString name = QString::fromStdString(themeName);
    // For "edit-find" the theme is asked for "edit-find" and then "edit-find-symbolic".
    for (const QString& candidate : {name, name + QStringLiteral("-symbolic")}) {
        const QIcon icon = QIcon::fromTheme(candidate);
        if (!icon.isNull()) return icon;
    }
    return drawnIcon(identifier);
}

}  // namespace

// Keeps references only, so the objects passed in must outlive the controller. No widget exists
// before installToolbar().
WindowToolbarController::WindowToolbarController(WindowText& text, WindowShell& shell,
                                                 WindowViewModes& modes,
                                                 const ActionRegistry& actions,
                                                 WindowCommands windowCommands,
                                                 WindowFollowToggle& liveFiles)
    : text_(text),
      shell_(shell),
      modes_(modes),
      actions_(actions),
      windowCommands_(std::move(windowCommands)),
      liveFiles_(liveFiles) {}

WindowToolbarController::~WindowToolbarController() = default;

QToolBar* WindowToolbarController::bar() const {
    return toolbar_;
}
QToolButton* WindowToolbarController::toolbarOverflowButton() const {
    return toolbarOverflowButton_;
}
QMenu* WindowToolbarController::toolbarOverflowMenu() const {
    return toolbarOverflowMenu_;
}

void WindowToolbarController::installToolbar() {
    // A second call changes nothing.
    if (toolbar_) return;
    toolbar_ = new QToolBar(shell_.window());
    toolbar_->setObjectName(QString::fromUtf8(kToolbarIdentifier));
    toolbar_->setWindowTitle(QStringLiteral("Toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // QMainWindow's own popup menu lists the toggle actions of its bars; with this one hidden the
    // toolbar cannot be switched off there.
    toolbar_->toggleViewAction()->setVisible(false);
    toolbar_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(toolbar_, &QToolBar::customContextMenuRequested, this,
            [this](const QPoint& at) { showToolbarContextMenu(toolbar_->mapToGlobal(at)); });
    shell_.window()->addToolBar(Qt::TopToolBarArea, toolbar_);
    // Bars the window gains later (the tab strip) start a row of their own
    // under the toolbar.
    shell_.window()->addToolBarBreak(Qt::TopToolBarArea);

    const auto configuration = storedToolbarConfiguration();
    // Set before any item is made, since makeToolbarItem() reads the mode back from this style,
    // and before the change signal is connected, so the initial value does not schedule an update.
    toolbar_->setToolButtonStyle(toolButtonStyle(configuration.displayMode));

    // The overflow button closes the row; it shows only while some items do
    // not fit, and its menu offers their menu forms.
    auto* overflowHolder = new QWidget();
    overflowHolder->setObjectName(QStringLiteral("toolbarOverflowHolder"));
    // The holder takes the spare width and its stretch pushes the button to the far right end of
    // the row.
    overflowHolder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* overflowRow = new QHBoxLayout(overflowHolder);
    overflowRow->setContentsMargins(0, 0, 0, 0);
    overflowRow->addStretch(1);
    toolbarOverflowButton_ = new QToolButton(overflowHolder);
    toolbarOverflowButton_->setObjectName(QStringLiteral("toolbarOverflow"));
    toolbarOverflowButton_->setAutoRaise(true);
    toolbarOverflowButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbarOverflowButton_->setIcon(
        toolbarOverflowButton_->style()->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton));
    // Some styles have no such icon; a button without an icon shows its text instead.
    if (toolbarOverflowButton_->icon().isNull()) {
        toolbarOverflowButton_->setText(QStringLiteral("\u00bb"));
    }
    toolbarOverflowButton_->setAccessibleName(QStringLiteral("More Toolbar Items"));
    toolbarOverflowButton_->setPopupMode(QToolButton::InstantPopup);
    toolbarOverflowMenu_ = new QMenu(toolbarOverflowButton_);
    toolbarOverflowMenu_->setObjectName(QStringLiteral("toolbarOverflowMenu"));
    toolbarOverflowButton_->setMenu(toolbarOverflowMenu_);
    overflowRow->addWidget(toolbarOverflowButton_);
    // Connections with this object as their context end with it.
    connect(toolbarOverflowMenu_, &QMenu::aboutToShow, this, [this] { fillToolbarOverflowMenu(); });
    auto* overflowAction = new QWidgetAction(toolbar_);
    overflowAction->setObjectName(QStringLiteral("toolbarOverflow"));
    overflowAction->setDefaultWidget(overflowHolder);
    overflowAction->setVisible(false);
    // Added before the items because insertToolbarItem() uses this action as the anchor for an
    // item at the end.
    toolbar_->addAction(overflowAction);
    toolbarOverflowAction_ = overflowAction;
    // The toolbar owns the watcher and may outlive the controller; the guard makes late events do
    // nothing.
    toolbar_->installEventFilter(
        new ResizeWatcher(toolbar_, alive_.guard([this] { layoutToolbarOverflow(); })));
    // The display mode may change at any time; the items follow on the
    // next turn of the main loop.
    toolbarDisplayModeObservation_ = connect(toolbar_, &QToolBar::toolButtonStyleChanged, this,
                                             [this] { toolbarDisplayModeChanged(); });
    for (const auto& identifier : configuration.identifiers.value_or(
             toolbarDefaultItemIdentifiers(isTailMode(*text_.document())))) {
        // The current item count as index appends. Because it is read anew each time, an
        // identifier that yields no item leaves no gap.
        insertToolbarItem(identifier, static_cast<int>(toolbarItems_.size()));
    }
    applyToolbarDisplayModeToAllItems();
    validateToolbarItems();
}

// Builds the view and the menu form of one item without placing it. None comes back for an unknown
// identifier and for Follow without a button; the caller then leaves the bar unchanged. Apart from
// Follow, which brings its own action, the returned item has no action yet and insertToolbarItem()
// wraps the view in one.
std::optional<WindowToolbarController::ToolbarItem> WindowToolbarController::makeToolbarItem(
    const std::string& identifier) {
    ToolbarItem item;
    item.identifier = identifier;
    item.paletteLabel = toolbarPaletteLabel(identifier);
    if (identifier == kToolbarSpace || identifier == kToolbarFlexibleSpace) {
        auto* space = new QWidget();
        space->setObjectName(QString::fromStdString(identifier));
        if (identifier == kToolbarSpace) {
            // Half a pill's resting width, fixed; the flexible space instead expands into whatever
            // is left over.
            space->setFixedWidth(render::ToolbarPillButton::kRestWidth / 2);
        } else {
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        }
        item.view = space;
        // A space has no menu form, which keeps it out of the overflow menu and out of the test
        // for a rebuild.
        return item;
    }
    if (identifier == kToolbarFollow) {
        // The window's own Follow button, which exists only for a followed
        // tail; elsewhere the item would be a button that does nothing.
        liveFiles_.installFollowButton();
        if (!liveFiles_.followToggleButton()) return std::nullopt;
        item.label = "Follow";
        item.view = liveFiles_.followToggleButton();
        item.action = liveFiles_.followToolbarAction();
        // In the overflow the button is a menu item that toggles following
        // as a click on it does.
        auto* menuForm = new QAction(QStringLiteral("Follow"), toolbar_);
        // The check mark is copied from the button just before the overflow menu shows. The
        // connection uses triggered(), which setChecked() does not emit, so copying the state does
        // not toggle following.
        menuForm->setCheckable(true);
        connect(menuForm, &QAction::triggered, this, [this] { liveFiles_.followToggleClicked(); });
        item.menuForm = menuForm;
        return item;
    }
    // Decides what kind of view is built, not just how it looks; that is why switching to or from
    // text only replaces the items.
    const bool textOnly = toolbarDisplayMode() == ToolbarDisplayMode::labelOnly;
    // The menu form of a pill: its title, sending the pill's action.
    auto makeMenuForm = [this](const ToolbarItemSpec& spec, QObject* parent) {
        auto* menuForm = new QAction(QString::fromStdString(spec.title), parent);
        menuForm->setObjectName(QString::fromStdString(spec.identifier));
        // validateToolbarItems() finds the command to ask about through this property. An action
        // without it is left as it is.
        menuForm->setProperty("tavrinAction", QString::fromStdString(spec.action));
        // The action name is captured by value, since the spec may be a local copy that is gone
        // when the item is clicked.
        connect(menuForm, &QAction::triggered, this,
                [this, action = spec.action] { performToolbarAction(action); });
        return menuForm;
    };
    // The view of the text-only mode: a text button for the menu form.
    auto makeTextButton = [](QAction* menuForm, const std::string& identifier) {
        auto* button = new QToolButton();
        button->setObjectName(QString::fromStdString(identifier));
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // As default action the menu form supplies the button's text and enabled state and
        // receives its clicks, so validating the menu form is enough to update the button.
        button->setDefaultAction(menuForm);
        // A menu form with a submenu makes a button that opens that menu.
        if (menuForm->menu()) button->setPopupMode(QToolButton::InstantPopup);
        return button;
    };
    auto makePill = [this](const ToolbarItemSpec& spec, bool inGroup) {
        auto* pill =
            new render::ToolbarPillButton(QString(), QString::fromStdString(spec.title), inGroup);
        pill->setIcon(toolbarIcon(spec.identifier, spec.icon));
        pill->setObjectName(QString::fromStdString(spec.identifier));
        pill->setProperty("tavrinAction", QString::fromStdString(spec.action));
        connect(pill, &QPushButton::clicked, this,
                [this, action = spec.action] { performToolbarAction(action); });
        return pill;
    };
    if (identifier == kToolbarActions) {
        // The group's menu form: "Actions" with a submenu of its three items.
        auto* menuForm = new QAction(QStringLiteral("Actions"), toolbar_);
        menuForm->setObjectName(QString::fromUtf8(kToolbarActions));
        auto* submenu = new QMenu(QStringLiteral("Actions"));
        submenu->setObjectName(QStringLiteral("Actions"));
        // QAction::setMenu() does not take ownership, and the submenu has no parent, so its life
        // is tied to the menu form here. Its entries are children of the submenu and go with it.
        connect(menuForm, &QObject::destroyed, submenu, &QObject::deleteLater);
        for (const auto& spec : toolbarActionGroupItems()) {
            submenu->addAction(makeMenuForm(spec, submenu));
        }
        menuForm->setMenu(submenu);
        item.menuForm = menuForm;
        item.label = "Actions";
        item.menuTitle = "Actions";
        // In text-only mode the submenu's button is the whole item, and no pills are made.
        if (textOnly) {
            item.view = makeTextButton(menuForm, identifier);
            item.showsMenuForm = true;
            return item;
        }
        std::vector<render::ToolbarPillButton*> pills;
        // These pills are separate from the submenu's entries but carry the same actions, so both
        // are enabled or disabled alike.
        for (const auto& spec : toolbarActionGroupItems()) pills.push_back(makePill(spec, true));
        auto* group = new render::ToolbarPillGroup(pills);
        group->setObjectName(QString::fromUtf8(kToolbarActions));
        item.label = "Actions";
        item.menuTitle = "Actions";
        item.view = group;
        return item;
    }
    const auto spec = toolbarItemSpec(identifier);
    if (!spec) return std::nullopt;
    item.label = spec->title;
    item.menuTitle = spec->title;
    // Made even when a pill is shown, because the overflow menu needs it as soon as the item no
    // longer fits.
    item.menuForm = makeMenuForm(*spec, toolbar_);
    if (textOnly) {
        item.view = makeTextButton(item.menuForm, identifier);
        item.showsMenuForm = true;
    } else {
        item.view = makePill(*spec, false);
    }
    return item;
}

void WindowToolbarController::insertToolbarItem(const std::string& identifier, int index) {
    if (!toolbar_) return;
    auto item = makeToolbarItem(identifier);
    if (!item) return;
    // With three items, 99 becomes 3, which means before the overflow button, and -1 becomes 0.
    index = std::clamp(index, 0, static_cast<int>(toolbarItems_.size()));
    // Items go before the overflow button, which always closes the row.
    QAction* before = index < static_cast<int>(toolbarItems_.size())
                          ? toolbarItems_[static_cast<size_t>(index)].action.data()
                          : toolbarOverflowAction_.data();
    if (!item->action) {
        auto* action = new QWidgetAction(toolbar_);
        // The action takes ownership of the view, so deleting the action later deletes the view as
        // well.
        action->setDefaultWidget(item->view);
        item->action = action;
    }
    item->action->setObjectName(QString::fromStdString(identifier));
    toolbar_->insertAction(before, item->action);
    // The local item is moved from here; the code after this line must use the stored element.
    toolbarItems_.insert(toolbarItems_.begin() + index, std::move(*item));
    // As the toolbar takes an item, the item takes the current display mode.
    applyToolbarDisplayMode(toolbarItems_[static_cast<size_t>(index)], toolbarDisplayMode());
    validateToolbarItems();
    // The new item may push others, or itself, into the overflow.
    layoutToolbarOverflow();
}

// Expects an installed toolbar; refillToolbar() checks that before calling.
void WindowToolbarController::removeToolbarItems() {
    for (auto& item : toolbarItems_) {
        if (!item.action) continue;
        toolbar_->removeAction(item.action);
        // The Follow button's action is kept for the next time it is shown.
        if (item.action != liveFiles_.followToolbarAction()) delete item.action.data();
    }
    // Menu forms go after the views, because a text-only button uses its menu form as default
    // action. Deleting the group's form also schedules its submenu for deletion.
    for (auto& item : toolbarItems_) delete item.menuForm.data();
    toolbarItems_.clear();
    // The overflow may have hidden the Follow action, which outlives its item; shown again, it
    // does not carry that state into its next use.
    if (QAction* follow = liveFiles_.followToolbarAction()) follow->setVisible(true);
}

std::vector<std::string> WindowToolbarController::toolbarItemIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& item : toolbarItems_) identifiers.push_back(item.identifier);
    return identifiers;
}

// The pointer refers to an element of toolbarItems_ and is valid only until items are inserted or
// removed.
const WindowToolbarController::ToolbarItem* WindowToolbarController::toolbarItem(
    const std::string& identifier) const {
    for (const auto& item : toolbarItems_) {
        if (item.identifier == identifier) return &item;
    }
    return nullptr;
}

ToolbarDisplayMode WindowToolbarController::toolbarDisplayMode() const {
    // The bar's button style is the only record of the current mode, so the two cannot drift
    // apart. Without a bar the answer is icon only.
    return toolbar_ ? displayModeOf(toolbar_->toolButtonStyle()) : ToolbarDisplayMode::iconOnly;
}

bool WindowToolbarController::toolbarShowsTitles() const {
    return toolbarDisplayMode() == ToolbarDisplayMode::iconAndLabel;
}

void WindowToolbarController::setToolbarDisplayMode(ToolbarDisplayMode mode) {
    if (!toolbar_) return;
    // The choice is saved here, whereas the items change through the style signal on a later turn
    // of the main loop. Qt emits no signal when the style is already the one asked for.
    storeToolbarDisplayMode(mode);
    toolbar_->setToolButtonStyle(toolButtonStyle(mode));
}

std::vector<std::string> WindowToolbarController::toolbarOverflowIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& item : toolbarItems_) {
        // An item's action is hidden by the overflow layout, so hidden here means moved to the
        // overflow menu.
        if (item.action && !item.action->isVisible()) identifiers.push_back(item.identifier);
    }
    return identifiers;
}

// Decides from the left how many items stay in the bar and hides the rest. It runs when the bar is
// resized or shown and after each change to the items or their mode.
void WindowToolbarController::layoutToolbarOverflow() {
    // A toolbar not on screen has no width of its own yet: it is laid out
    // as it shows.
    if (!toolbar_ || !toolbarOverflowAction_ || layingOutToolbarOverflow_ ||
        !toolbar_->isVisible()) {
        return;
    }
    // Showing or hiding actions can resize the bar, which calls this method again through the
    // watcher; the flag stops that recursion.
    layingOutToolbarOverflow_ = true;
    QLayout* layout = toolbar_->layout();
    const QMargins margins = layout ? layout->contentsMargins() : QMargins();
    const int spacing = layout ? std::max(0, layout->spacing()) : 0;
    const int space = toolbar_->width() - margins.left() - margins.right();
    std::vector<int> widths;
    int total = 0;
    for (const auto& item : toolbarItems_) {
        const int width = item.view ? minimumLayoutWidth(*item.view) : 0;
        // Spacing counts between items, not before the first: three items of 40 with spacing 4
        // make 128.
        total += (widths.empty() ? 0 : spacing) + width;
        widths.push_back(width);
    }
    // Everything fits: no overflow. Otherwise the items that fit before the
    // overflow button stay, in order, and the rest move to its menu.
    size_t shown = widths.size();
    if (total > space) {
        // Once something overflows, the button needs its place too. With 120 available, spacing 4
        // and a button of 16, the room is 100: of three items of 40, two take 84 and the third
        // would make 128, so it moves to the menu.
        const int room = space - spacing - minimumLayoutWidth(*toolbarOverflowButton_);
        int used = 0;
        shown = 0;
        for (; shown < widths.size(); ++shown) {
            const int next = used + (shown == 0 ? 0 : spacing) + widths[shown];
            // Stops at the first item that does not fit, even if a narrower one follows; otherwise
            // the bar and the menu would no longer read as one sequence.
            if (next > room) break;
            used = next;
        }
    }
    for (size_t i = 0; i < toolbarItems_.size(); ++i) {
        if (auto* action = toolbarItems_[i].action.data()) action->setVisible(i < shown);
    }
    toolbarOverflowAction_->setVisible(shown < toolbarItems_.size());
    layingOutToolbarOverflow_ = false;
}

void WindowToolbarController::fillToolbarOverflowMenu() {
    if (!toolbarOverflowMenu_) return;
    // The entries get their enabled state now, since commands may have changed since the last
    // check.
    validateToolbarItems();
    // The menu forms are not children of this menu, so clearing it removes them without deleting
    // them and they can be added again.
    toolbarOverflowMenu_->clear();
    for (const auto& item : toolbarItems_) {
        if (!item.action || item.action->isVisible() || !item.menuForm) continue;
        if (item.identifier == kToolbarFollow && liveFiles_.followToggleButton()) {
            item.menuForm->setChecked(liveFiles_.followToggleButton()->isChecked());
        }
        toolbarOverflowMenu_->addAction(item.menuForm);
    }
}

void WindowToolbarController::setToolbarItemIdentifiers(
    const std::vector<std::string>& identifiers) {
    // The set is saved even if no toolbar is installed, in which case the refill below does
    // nothing.
    storeToolbarItemIdentifiers(identifiers);
    refillToolbar(identifiers);
}

void WindowToolbarController::restoreDefaultToolbarItems() {
    // The default set is decided per window (Follow in tail mode), so the
    // saved set is dropped rather than replaced by this window's default.
    clearStoredToolbarItemIdentifiers();
    refillToolbar(toolbarDefaultItemIdentifiers(isTailMode(*text_.document())));
}

void WindowToolbarController::refillToolbar(const std::vector<std::string>& identifiers) {
    if (!toolbar_) return;
    // Builds the whole row anew. The old items must be gone first, as the new ones are appended by
    // count.
    removeToolbarItems();
    for (const auto& identifier : identifiers) {
        insertToolbarItem(identifier, static_cast<int>(toolbarItems_.size()));
    }
}

void WindowToolbarController::applyToolbarDisplayMode(ToolbarItem& item, ToolbarDisplayMode mode) {
    const bool showsTitles = mode == ToolbarDisplayMode::iconAndLabel;
    if (item.identifier == kToolbarFollow) {
        // Follow keeps its title in icon-only mode; text only merely drops its icon. Its button
        // belongs to the live file feature, so it is restyled and not replaced.
        if (auto* button = qobject_cast<QToolButton*>(item.view.data())) {
            button->setToolButtonStyle(mode == ToolbarDisplayMode::labelOnly
                                           ? Qt::ToolButtonTextOnly
                                           : Qt::ToolButtonTextBesideIcon);
        }
        return;
    }
    if (item.showsMenuForm) {
        // The text button carries the title itself.
        item.label = item.menuTitle;
    } else if (auto* group = qobject_cast<render::ToolbarPillGroup*>(item.view.data())) {
        for (auto* pill : group->pillButtons()) {
            if (pill->showsTitle() != showsTitles) pill->setShowsTitle(showsTitles);
        }
        // Titles change the pills' widths, so the group has to take its new size before the
        // overflow is measured.
        group->adjustSize();
        item.label = showsTitles ? "" : "Actions";
    } else if (auto* pill = qobject_cast<render::ToolbarPillButton*>(item.view.data())) {
        pill->setShowsTitle(showsTitles);
        item.label =
            showsTitles ? "" : (item.menuTitle.empty() ? item.paletteLabel : item.menuTitle);
    } else {
        // Spaces end here; they have no label to set.
        return;
    }
    // The label is what the item is called beside its view (accessibility
    // and the overflow); blank while the pills carry their own titles.
    if (item.action) item.action->setText(QString::fromStdString(item.label));
}

void WindowToolbarController::applyToolbarDisplayModeToAllItems() {
    if (!shell_.window() || !toolbar_) return;
    const ToolbarDisplayMode mode = toolbarDisplayMode();
    // Entering or leaving the text-only mode changes what the items are
    // (pills or their menu forms): they are built anew.
    const bool textOnly = mode == ToolbarDisplayMode::labelOnly;
    // A rebuild is due when an item's kind does not match the mode: a Save pill in text-only mode
    // has showsMenuForm false against true. Follow is left out because its flag stays false in
    // each mode and would force a rebuild every time text only is applied.
    const bool rebuild = std::ranges::any_of(toolbarItems_, [textOnly](const ToolbarItem& item) {
        return item.menuForm && item.identifier != kToolbarFollow && item.showsMenuForm != textOnly;
    });
    if (rebuild) {
        // toolbarItemIdentifiers() returns a fresh list, which the refill needs since it empties
        // toolbarItems_ before reading the identifiers.
        refillToolbar(toolbarItemIdentifiers());
    } else {
        for (auto& item : toolbarItems_) applyToolbarDisplayMode(item, mode);
    }
    layoutToolbarOverflow();
}

void WindowToolbarController::toolbarDisplayModeChanged() {
    // A rebuild deletes item views, so it runs outside the style signal. By then the window may
    // have closed, hence the check, and the mode is read afresh, so the latest one counts.
    platform::mainLoop().post(alive_.guard([this] {
        if (!shell_.isClosed()) applyToolbarDisplayModeToAllItems();
    }));
}

void WindowToolbarController::showToolbarContextMenu(const QPoint& globalPosition) {
    auto* menu = new QMenu(shell_.window());
    // popup() returns at once, so the menu has to live past this method and deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("toolbarContextMenu"));
    for (const auto& [title, mode] : toolbarDisplayModeTitles()) {
        auto* choice = menu->addAction(QString::fromUtf8(title));
        choice->setCheckable(true);
        choice->setChecked(toolbarDisplayMode() == mode);
        connect(choice, &QAction::triggered, this, [this, mode] { setToolbarDisplayMode(mode); });
    }
    menu->addSeparator();
    auto* customize = menu->addAction(QStringLiteral("Customize Toolbar\u2026"));
    connect(customize, &QAction::triggered, this, [this] { presentToolbarCustomization(); });
    menu->popup(globalPosition);
}

// ---- Actions ----

// The buttons the window answers itself, from its own commands (they work
// without the application); the others travel the command chain.
bool WindowToolbarController::isWindowAction(std::string_view action) const {
    // The answer comes from the command names given to the constructor, not from
    // ToolbarItemSpec::windowTarget. The name is normalised before it is compared with them.
    const std::string name = ActionRegistry::normalized(action);
    return std::ranges::find(windowCommands_.names, name) != windowCommands_.names.end();
}

bool WindowToolbarController::toolbarActionEnabled(const std::string& action) const {
    // Find has no entry to ask in the registry or the chain: toolbarFind() answers it directly.
    if (action == kToolbarFindAction) return true;
    if (isWindowAction(action)) {
        // An action the registry gives no state for counts as disabled.
        const auto state = actions_.validate(action);
        return state && state->enabled;
    }
    // The second argument false only asks whether the command can run; performToolbarAction()
    // passes true to run it.
    return shell_.toolbarCommand(chainActionName(action), false);
}

// Refreshes the enabled state of pills and menu forms in two passes. Text-only buttons need no
// pass of their own, since they follow their default action.
void WindowToolbarController::validateToolbarItems() {
    for (const auto& item : toolbarItems_) {
        if (!item.view) continue;
        std::vector<QPushButton*> pills;
        // A group counts as its separate pills, so Find can stay enabled while CSV is off.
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
    // The menu forms, as the overflow menu and the text-only buttons show them.
    auto validate = [this](QAction* menuForm) {
        const QVariant action = menuForm->property("tavrinAction");
        // The group's own menu form and Follow's carry no action name and stay enabled; the
        // group's entries are judged one by one below.
        if (action.isValid())
            menuForm->setEnabled(toolbarActionEnabled(action.toString().toStdString()));
    };
    for (const auto& item : toolbarItems_) {
        if (!item.menuForm) continue;
        validate(item.menuForm);
        if (QMenu* submenu = item.menuForm->menu()) {
            for (QAction* entry : submenu->actions()) validate(entry);
        }
    }
}

// The single way in for clicks on pills, text buttons and menu entries that carry an action name.
void WindowToolbarController::performToolbarAction(const std::string& action) {
    shell_.probe(action.c_str());
    // The guard again: the pill's state may be older than the window's.
    if (!toolbarActionEnabled(action)) return;
    // The order of the branches matters: Find and word wrap are answered here, and must be tested
    // before isWindowAction(), which would run the registered command for a name it knows.
    if (action == kToolbarFindAction) {
        toolbarFind();
    } else if (ActionRegistry::normalized(action) == windowCommands_.wordWrap) {
        // The button wraps this window only; the menu item also keeps the
        // choice for the next window.
        modes_.setWordWrap(!modes_.isWordWrapOn());
    } else if (isWindowAction(action)) {
        // A command that is missing or has no handler is passed over; the tag 0 stands for no
        // particular menu entry.
        if (const auto* command = actions_.find(action); command && command->perform)
            command->perform(0);
    } else {
        shell_.toolbarCommand(chainActionName(action), true);
    }
    // The action may have closed the window, in which case the buttons are left alone. Otherwise
    // it may have changed what is possible, so they are checked again.
    if (!shell_.isClosed()) validateToolbarItems();
}

void WindowToolbarController::toolbarFind() {
    shell_.probe(kToolbarFindAction);
    // Showing or hiding the find bar is left to whoever listens; the toolbar only reports the
    // click.
    onFindClicked.notify();
}

// ---- Customisation ----

void WindowToolbarController::presentToolbarCustomization() {
    if (!shell_.window()) return;
    auto* dialog = new QDialog(shell_.window());
    // open() at the end returns at once, so the dialog owns itself and is deleted when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("ToolbarCustomization"));
    dialog->setWindowTitle(QStringLiteral("Customize Toolbar"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(
        QStringLiteral("Check the items to show; drag them to change their order."), dialog));
    auto* list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("toolbarItems"));
    // Rows can be dragged within the list, and their order when OK is pressed becomes the order of
    // the toolbar.
    list->setDragDropMode(QAbstractItemView::InternalMove);
    auto addRow = [list](const std::string& identifier, bool shown) {
        auto* row =
            new QListWidgetItem(QString::fromStdString(toolbarPaletteLabel(identifier)), list);
        // The identifier travels with the row as data, because the visible label is display text
        // and is not mapped back.
        row->setData(Qt::UserRole, QString::fromStdString(identifier));
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled);
        row->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
    };
    const auto shown = toolbarItemIdentifiers();
    // Items in the bar come first, checked and in their present order, and the remaining allowed
    // ones follow unchecked. In a window without Follow, that item is therefore listed among the
    // unchecked.
    for (const auto& identifier : shown) addRow(identifier, true);
    for (const auto& identifier : toolbarAllowedItemIdentifiers()) {
        if (std::ranges::find(shown, identifier) == shown.end()) addRow(identifier, false);
    }
    layout->addWidget(list);
    auto* showRow = new QHBoxLayout();
    auto* show = new QComboBox(dialog);
    show->setObjectName(QStringLiteral("toolbarDisplayMode"));
    for (const auto& [title, mode] : toolbarDisplayModeTitles()) {
        // The mode is stored as an integer, read back when OK is pressed and cast to the
        // enumeration in the callback below.
        show->addItem(QString::fromUtf8(title), static_cast<int>(mode));
        if (mode == toolbarDisplayMode()) show->setCurrentIndex(show->count() - 1);
    }
    auto* showLabel = new QLabel(QStringLiteral("Show:"), dialog);
    showLabel->setBuddy(show);
    showRow->addWidget(showLabel);
    showRow->addWidget(show);
    showRow->addStretch(1);
    layout->addLayout(showRow);
    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults,
        dialog);
    layout->addWidget(buttons);
    // The dialog may outlive the window's toolbar: its answers reach the
    // toolbar only while it is there.
    auto restore = alive_.guard([this] { restoreDefaultToolbarItems(); });
    auto choose = alive_.guard([this](const std::vector<std::string>& chosen, int mode) {
        // The items are first rebuilt in the current mode; setting the mode then saves it and, if
        // it differs, schedules the change of the items.
        setToolbarItemIdentifiers(chosen);
        setToolbarDisplayMode(static_cast<ToolbarDisplayMode>(mode));
    });
    // Cancel is handled by this connection alone; the handler below ignores its role.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(
        buttons, &QDialogButtonBox::clicked, dialog,
        [restore, choose, dialog, buttons, list, show](QAbstractButton* button) mutable {
            const auto role = buttons->buttonRole(button);
            if (role == QDialogButtonBox::ResetRole) {
                // Takes effect at once and closes the dialog, ignoring the check marks and the
                // chosen mode; the saved display mode stays.
                restore();
                dialog->accept();
            } else if (role == QDialogButtonBox::AcceptRole) {
                std::vector<std::string> chosen;
                for (int i = 0; i < list->count(); ++i) {
                    // Unchecked rows are dropped. With none checked, an empty list is saved and
                    // the toolbar shows no items.
                    if (list->item(i)->checkState() != Qt::Checked) continue;
                    chosen.push_back(list->item(i)->data(Qt::UserRole).toString().toStdString());
                }
                choose(chosen, show->currentData().toInt());
                dialog->accept();
            }
        });
    dialog->open();
}

}  // namespace tavrin::window
