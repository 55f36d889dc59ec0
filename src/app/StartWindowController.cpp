/*
 * Shows the welcome window: buttons for opening a file or starting a document on the left, the
 * recent files on the right. The constructor builds the widgets once; showWindow then fetches the
 * recent files and has applyTheme colour everything and refill the list. A choice hides the window
 * before it is passed on to the opening side. Hiding and closing by the user are kept apart,
 * because only the latter may end the application.
 */
#include "app/StartWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/AppPorts.h"
#include "app/AppWindows.h"
#include "platform/Paths.h"
#include "render/EditorTheme.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/FontFiles.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"

#ifndef TAVRIN_VERSION
// Must be a string literal, since the subtitle hands it to QStringLiteral.
#define TAVRIN_VERSION ""
#endif

namespace tavrin::app {

namespace {

// The one-pixel line between the two columns, in its palette's window
// colour (translucent). Filled as a background by Qt, a tall translucent
// line is a span a row, handed to Qt's paint thread pool when there are more
// than 96; painted here in bands of rows.
class ColumnDivider final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor color = palette().color(QPalette::Window);
        // The callback fills the whole rectangle and relies on paintInBands to limit it to one
        // band at a time. The colour is translucent, so rows painted twice would come out
        // stronger.
        render::paintInBands(painter, rect(), kBandDeviceRows, 0,
                             [&] { painter.fillRect(rect(), color); });
    }

private:
    // Stays below the 96 spans beyond which Qt turns to its thread pool.
    static constexpr int kBandDeviceRows = 64;
};

// Closing by the user is reported; the window is only hidden.
class StartWindow final : public QMainWindow {
public:
    explicit StartWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

protected:
    // Reached through a close request, not through hide(), so the controller's own hiding does not
    // call onClose_.
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        if (onClose_) onClose_();
    }

private:
    std::function<void()> onClose_;
};

// A "plus.square" drawn in the given colour.
QIcon plusSquareIcon(const QColor& color) {
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined content, so it is cleared before the first stroke. The square
    // runs from 4 to 28 and the 12-unit bars of the plus cross at its centre, 16.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2.5);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(4, 4, 24, 24), 6, 6);
    painter.drawLine(QPointF(16, 10), QPointF(16, 22));
    painter.drawLine(QPointF(10, 16), QPointF(22, 16));
    return QIcon(pixmap);
}

}  // namespace

// Shortens a folder below the home folder to start with "~". With home "/home/user/",
// "/home/user/docs" becomes "~/docs" and "/home/user" becomes "~"; a folder elsewhere comes back
// unchanged.
std::string abbreviatedFolder(const std::string& folder, const std::string& home) {
    // Without a home there is nothing to shorten, and with "/" as home the prefix would say
    // nothing about a folder.
    if (home.empty() || home == "/") return folder;
    std::string prefix = home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (folder.compare(0, prefix.size(), prefix) != 0) return folder;
    if (folder.size() == prefix.size()) return "~";
    // The prefix must end at a folder boundary: "/home/user2" begins with "/home/user" but is not
    // inside it.
    if (folder[prefix.size()] != '/') return folder;
    return "~" + folder.substr(prefix.size());
}

// The order matters: the content needs the window as its parent, applyTheme needs the panes and
// buttons that buildContent makes, and the size hint is right only once the content is in place.
StartWindowController::StartWindowController(const AppWindows& windows, AppOpening& opening,
                                             AppQuitting& quitting)
    : windows_(windows), opening_(opening), quitting_(quitting) {
    // Fonts come next: a font configuration load under way is waited for,
    // not repeated.
    render::loadFontConfiguration();
    window_ = new StartWindow(alive_.guard([this] {
        // A handler set by the owner replaces the default entirely, including the decision to
        // quit.
        if (onUserClose) {
            onUserClose();
            return;
        }
        // Nothing left to show: the application ends with its last window.
        if (windows_.windows().empty()) quitting_.terminate();
    }));
    window_->setWindowTitle(QStringLiteral("Welcome to Tavrin"));
    buildContent();
    applyTheme();
    // Its designed size, larger where a large font needs more.
    const QSize size = QSize(kWidth, kHeight).expandedTo(window_->sizeHint());
    window_->setFixedSize(size);
    // There may be no screen, in which case the position is left to the platform. The available
    // area leaves out panels and docks where the platform reports them.
    if (auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

// The window has no parent that would delete it. Its child widgets go with it.
StartWindowController::~StartWindowController() {
    delete window_.data();
}

// Each widget gets a parent on creation or by setParent, so the window's deletion frees them all.
// The members set here are those that applyTheme and reloadTable use later.
void StartWindowController::buildContent() {
    auto* content = new QWidget(window_);
    auto* columns = new QHBoxLayout(content);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    auto* left = new QWidget(content);
    auto* stack = new QVBoxLayout(left);
    stack->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel(left);
    // Without an application icon the style's generic file icon stands in, at the same size of 96.
    icon->setPixmap(QApplication::windowIcon().isNull()
                        ? left->style()->standardIcon(QStyle::SP_FileIcon).pixmap(96, 96)
                        : QApplication::windowIcon().pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    stack->addWidget(icon);
    stack->addSpacing(14);
    auto* name = new QLabel(QStringLiteral("Tavrin"), left);
    QFont nameFont = name->font();
    nameFont.setPointSizeF(render::uiPointSize(30));
    nameFont.setBold(true);
    name->setFont(nameFont);
    name->setAlignment(Qt::AlignCenter);
    stack->addWidget(name);
    stack->addSpacing(2);
    QString subtitleText = QStringLiteral("Large-file text editor");
    if (QString(TAVRIN_VERSION).size() > 0) {
        subtitleText += QStringLiteral(" \u00B7 ") + QStringLiteral(TAVRIN_VERSION);
    }
    auto* subtitle = new QLabel(subtitleText, left);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(subtitle);
    stack->addSpacing(28);
    openButton_ = render::AccentButton::make(QStringLiteral("Open File\u2026"),
                                             alive_.guard([this] { openClicked(); }));
    openButton_->setParent(left);
    // 170 is the least width; a longer label or larger font widens the button instead of cutting
    // its text.
    openButton_->setFixedWidth(std::max(170, openButton_->sizeHint().width()));
    stack->addWidget(openButton_, 0, Qt::AlignHCenter);
    stack->addSpacing(12);
    newButton_ = new QPushButton(QStringLiteral("New Document"), left);
    newButton_->setFlat(true);
    connect(newButton_, &QPushButton::clicked, this, [this] { newClicked(); });
    stack->addWidget(newButton_, 0, Qt::AlignHCenter);

    divider_ = new ColumnDivider(content);
    divider_->setFixedWidth(1);

    rightPane_ = new QWidget(content);
    // A plain child widget lets its parent's background show through, so without this the pane's
    // own window colour from applyTheme would not appear.
    rightPane_->setAutoFillBackground(true);
    auto* right = new QVBoxLayout(rightPane_);
    right->setContentsMargins(8, 40, 8, 12);
    right->setSpacing(8);
    auto* recentLabel = new QLabel(QStringLiteral("RECENT"), rightPane_);
    QFont labelFont = recentLabel->font();
    labelFont.setPointSizeF(render::uiPointSize(11));
    labelFont.setWeight(QFont::DemiBold);
    recentLabel->setFont(labelFont);
    recentLabel->setContentsMargins(10, 0, 0, 0);
    right->addWidget(recentLabel);
    tableView_ = new QListWidget(rightPane_);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->setAccessibleName(QStringLiteral("Recent files"));
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows respond to a double click and to activation, which includes the Enter key. The item's
    // row is the index into recents_.
    connect(tableView_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { openClickedRecent(tableView_->row(item)); });
    connect(tableView_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { openClickedRecent(tableView_->row(item)); });
    right->addWidget(tableView_, 1);

    // Measured after the column is filled, so that the hint covers its labels and buttons. The
    // right pane has the stretch and takes the remaining width.
    left->setFixedWidth(std::max(kLeftPaneWidth, left->sizeHint().width()));
    columns->addWidget(left);
    columns->addWidget(divider_);
    columns->addWidget(rightPane_, 1);
    window_->setCentralWidget(content);
}

// Can be repeated after a theme change. Each palette is copied from its widget and only the needed
// roles are replaced, so the others stay as they were.
void StartWindowController::applyTheme() {
    const auto theme = render::EditorTheme::current();
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, render::toQColor(theme.background));
    window_->setPalette(palette);
    QPalette rightPalette = rightPane_->palette();
    rightPalette.setColor(QPalette::Window, render::toQColor(theme.statusBarBackground));
    rightPane_->setPalette(rightPalette);
    QPalette dividerPalette = divider_->palette();
    // Faint in both themes: white at 18 of 255, about 7 percent, on dark, and black at 20, about 8
    // percent, on light.
    dividerPalette.setColor(QPalette::Window,
                            theme.dark() ? QColor(255, 255, 255, 18) : QColor(0, 0, 0, 20));
    divider_->setPalette(dividerPalette);
    const QColor tint = render::toQColor(theme.caret);
    // The icon is a bitmap with the colour painted in, so a new tint needs a new icon.
    newButton_->setIcon(plusSquareIcon(tint));
    QPalette buttonPalette = newButton_->palette();
    buttonPalette.setColor(QPalette::ButtonText, tint);
    newButton_->setPalette(buttonPalette);
    // The rows carry their own text colour and have to be made again to take on the new theme.
    reloadTable();
}

// Items are appended in the order of recents_, one for each path. openClickedRecent depends on
// this match, so sorting or leaving out rows here would open the wrong file.
void StartWindowController::reloadTable() {
    tableView_->clear();
    const auto theme = render::EditorTheme::current();
    const std::string home = [] {
        const char* value = std::getenv("HOME");
        // Constructing a string from a null pointer is undefined, so an unset HOME becomes an
        // empty home and folders are shown in full.
        return std::string(value ? value : "");
    }();
    for (const auto& path : recents_) {
        auto* item = new QListWidgetItem(tableView_);
        const QString folder = QString::fromStdString(
            platform::displayPath(abbreviatedFolder(path.parent_path().string(), home)));
        // One item shows two lines, the file name above its folder; the fixed row height of 44
        // makes room for both.
        item->setText(QString::fromStdString(platform::displayPath(path.filename())) +
                      QLatin1Char('\n') + folder);
        item->setToolTip(QString::fromStdString(platform::displayPath(path)));
        item->setSizeHint(QSize(360, 44));
        item->setForeground(render::toQColor(theme.text));
    }
}

void StartWindowController::showWindow() {
    auto all = opening_.recentDocuments();
    // Only the front of the list is kept, in the order in which it was delivered.
    if (all.size() > static_cast<size_t>(kMaximumRecents)) all.resize(kMaximumRecents);
    recents_ = std::move(all);
    // Comes after recents_ is set, because applyTheme ends by filling the table from it. This also
    // picks up a theme changed while the window was hidden.
    applyTheme();
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Takes the keyboard focus from the widget that has it, so the window does not open with a
    // button ready to be pressed by the space bar.
    if (QWidget* focus = window_->focusWidget()) focus->clearFocus();
}

void StartWindowController::orderOut() {
    if (window_) window_->hide();
}

// Hides instead of calling the widget's close(), which would send a close event and could end the
// application while the chosen document is still on its way.
void StartWindowController::close() {
    if (window_) window_->hide();
}

bool StartWindowController::isVisible() const {
    return window_ && window_->isVisible();
}

void StartWindowController::openClicked() {
    close();
    opening_.runOpenPanel();
}

void StartWindowController::newClicked() {
    close();
    opening_.newUntitledDocument(nullptr);
}

void StartWindowController::openClickedRecent(int row) {
    // Rejects the -1 that QListWidget gives for an unknown item, as well as rows beyond the list.
    if (row < 0 || row >= static_cast<int>(recents_.size())) return;
    // A copy, so the path stays valid if recents_ is replaced by showWindow while the document is
    // being opened.
    const auto path = recents_[static_cast<size_t>(row)];
    close();
    opening_.openDocument(path);
}

}  // namespace tavrin::app
