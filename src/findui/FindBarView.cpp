/*
 * Builds the bar's widgets once in the constructor and turns their signals into delegate calls.
 * Query edits, toggles and history picks meet in queryDidChange(), which takes a snapshot of the
 * controls and hands it to the delegate; navigation, replace and close go to it directly. While
 * load() or historyItemPicked() writes the controls, ignoreFieldEdits_ keeps those writes from
 * being reported as user edits. Colours take a separate path: applyChromeColors() settles
 * chromeBackground_, which paintEvent() fills with and setCounter() measures its text colour
 * against, so it has to run before either of them.
 */
#include "findui/FindBarView.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/ThreadChecks.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/UiMetrics.h"
#include "tools/Presets.h"

namespace tavrin::findui {

namespace {

// Starts from the application font, so the family stays the desktop's and just the size and weight
// differ. The size goes through render::uiPointSize() first, so the numbers passed in are not
// final point sizes.
QFont sizedFont(double points, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPointSizeF(render::uiPointSize(points));
    font.setWeight(weight);
    return font;
}

// The parent owns the returned button. An empty title is for callers that set an arrow or symbol
// afterwards, and an empty tooltip leaves the tooltip unset.
QToolButton* makeFindBarButton(QWidget* parent, const QString& title, const QString& accessible,
                               const QString& tooltip, double points, bool checkable) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setAccessibleName(accessible);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    button->setFont(sizedFont(points, QFont::Medium));
    button->setCheckable(checkable);
    // Toggles are drawn flat until hovered or checked, while plain action buttons keep their
    // frame.
    button->setAutoRaise(checkable);
    // With Tab focus only, a mouse click on a button does not take the keyboard away from the
    // field being typed in.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// A themed icon when the desktop has one; otherwise the button keeps a
// plain character so that it stays visible and clickable.
void setSymbol(QToolButton* button, const char* themeName, const QString& fallback,
               const QString& description) {
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(themeName));
    if (!icon.isNull()) {
        button->setIcon(icon);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    } else {
        button->setText(fallback);
    }
    // Set in both cases, because neither an icon nor a lone symbol tells a screen reader what the
    // button does.
    button->setAccessibleDescription(description);
}

}  // namespace

FindBarView::FindBarView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FindBarView"));
    buildLayout();
}

FindBarView::~FindBarView() = default;

// Runs the call only if the delegate still exists. The locked pointer lives until the call
// returns, so the delegate cannot be destroyed halfway through its own method, even if the call
// drops the last other reference.
template <typename Call>
void FindBarView::toDelegate(Call&& call) {
    if (auto delegate = delegate_.lock()) call(*delegate);
}

// Runs once, from the constructor. The order matters: the controls exist before the rows that
// place them, the disclosure button before its width is measured, and the separator before
// applyChromeColors() touches its palette.
void FindBarView::buildLayout() {
    queryField_ = new QLineEdit(this);
    queryField_->setPlaceholderText(QStringLiteral("Find"));
    queryField_->setAccessibleName(QStringLiteral("Find"));
    queryField_->setClearButtonEnabled(true);
    queryField_->setFont(sizedFont(12));
    queryField_->setMinimumWidth(kFieldMinimumWidth);
    queryField_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // textEdited fires for the user's changes but not for setText(), so text written by the
    // program does not arrive here.
    connect(queryField_, &QLineEdit::textEdited, this, [this] { textEdited(); });
    connect(queryField_, &QLineEdit::returnPressed, this, [this] { queryFieldReturn(); });
    // Shift+Return goes back; the field itself does not tell Return from it.
    queryField_->installEventFilter(this);

    disclosureButton_ = makeFindBarButton(this, QString(), QStringLiteral("Show Replace Field"),
                                          QStringLiteral("Show Replace"), 11, true);
    disclosureButton_->setArrowType(Qt::RightArrow);
    disclosureButton_->setAutoRaise(true);
    // Uses clicked, not toggled: setReplaceVisible() calls setChecked() on this button, and that
    // must not lead back into disclosureToggled() and move the focus.
    connect(disclosureButton_, &QToolButton::clicked, this, [this] { disclosureToggled(); });

    matchCaseButton_ = makeFindBarButton(this, QStringLiteral("Aa"), QStringLiteral("Match Case"),
                                         QString(), 11, true);
    wholeWordButton_ =
        makeFindBarButton(this, QStringLiteral("W"), QStringLiteral("Match Whole Word"),
                          QStringLiteral("Match whole word (ignored in regex mode)"), 11, true);
    regexButton_ =
        makeFindBarButton(this, QStringLiteral(".*"), QStringLiteral("Regular Expression"),
                          QStringLiteral("Interpret query as ICU regular expression"), 11, true);
    escapesButton_ = makeFindBarButton(
        this, QStringLiteral("\\n"), QStringLiteral("Escape Sequences"),
        QStringLiteral("Interpret \\n, \\t, \\xHH, \\uHHHH escape sequences"), 11, true);
    wrapAroundButton_ = makeFindBarButton(this, QString(QChar(0x21BA)),
                                          QStringLiteral("Wrap Around"), QString(), 11, true);
    // Wrap-around starts on. It is set before the toggled connections below, so this default is
    // not reported as a query change.
    wrapAroundButton_->setChecked(true);
    for (QToolButton* toggle :
         {matchCaseButton_, wholeWordButton_, regexButton_, escapesButton_, wrapAroundButton_}) {
        // toggled also fires on setChecked() from code, unlike clicked. That is why load() has to
        // raise ignoreFieldEdits_ around its writes.
        connect(toggle, &QToolButton::toggled, this, [this] { queryDidChange(); });
    }

    historyButton_ = makeFindBarButton(this, QString(), QStringLiteral("Recent Searches"),
                                       QStringLiteral("Recent searches"), 10, false);
    setSymbol(historyButton_, "document-open-recent", QString(QChar(0x25F7)),
              QStringLiteral("Recent Searches"));
    connect(historyButton_, &QToolButton::clicked, this, [this] { showHistoryMenu(); });

    counterLabel_ = new QLabel(this);
    counterLabel_->setFont(sizedFont(11));
    counterLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    counterLabel_->setMinimumWidth(kCounterMinimumWidth);
    counterLabel_->setForegroundRole(QPalette::PlaceholderText);

    prevButton_ = makeFindBarButton(this, QString(QChar(0x2039)), QStringLiteral("Previous Match"),
                                    QString(), 12, false);
    nextButton_ = makeFindBarButton(this, QString(QChar(0x203A)), QStringLiteral("Next Match"),
                                    QString(), 12, false);
    connect(prevButton_, &QToolButton::clicked, this,
            [this] { toDelegate([this](FindBarDelegate& d) { d.findBarFindPrevious(*this); }); });
    connect(nextButton_, &QToolButton::clicked, this,
            [this] { toDelegate([this](FindBarDelegate& d) { d.findBarFindNext(*this); }); });

    advancedButton_ = makeFindBarButton(this, QString(), QStringLiteral("Advanced Find Panel"),
                                        QStringLiteral("Open the Find & Replace panel"), 9, false);
    // An arrow to the upper left and one to the lower right (U+2921), where
    // the icon theme has no expand icon.
    setSymbol(advancedButton_, "view-fullscreen", QString(QChar(0x2921)),
              QStringLiteral("Advanced Find"));
    connect(advancedButton_, &QToolButton::clicked, this,
            [this] { toDelegate([this](FindBarDelegate& d) { d.findBarShowAdvanced(*this); }); });

    closeButton_ = makeFindBarButton(this, QString(QChar(0x2715)), QStringLiteral("Close Find Bar"),
                                     QString(), 12, false);
    connect(closeButton_, &QToolButton::clicked, this,
            [this] { toDelegate([this](FindBarDelegate& d) { d.findBarClose(*this); }); });

    replaceField_ = new QLineEdit(this);
    replaceField_->setPlaceholderText(QStringLiteral("Replace with"));
    replaceField_->setAccessibleName(QStringLiteral("Replace With"));
    replaceField_->setFont(sizedFont(12));
    replaceField_->setMinimumWidth(kFieldMinimumWidth);
    replaceField_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Shared by Return in the replacement field and the Replace button, so both act alike. The
    // text is copied before the call, so the delegate's reference stays valid and unchanged even
    // if it rewrites the field meanwhile.
    auto replace = [this] {
        const std::string text = replacement();
        toDelegate([this, &text](FindBarDelegate& d) { d.findBarReplace(*this, text); });
    };
    connect(replaceField_, &QLineEdit::returnPressed, this, replace);

    replaceButton_ = new QPushButton(QStringLiteral("Replace"), this);
    replaceButton_->setFont(sizedFont(11, QFont::Medium));
    connect(replaceButton_, &QPushButton::clicked, this, replace);
    replaceAllButton_ = new QPushButton(QStringLiteral("Replace All"), this);
    replaceAllButton_->setFont(sizedFont(11, QFont::Medium));
    connect(replaceAllButton_, &QPushButton::clicked, this, [this] {
        const std::string text = replacement();
        toDelegate([this, &text](FindBarDelegate& d) { d.findBarReplaceAll(*this, text); });
    });

    // Toggle strip, then the find row.
    auto* strip = new QHBoxLayout;
    strip->setSpacing(5);
    strip->setContentsMargins(0, 0, 0, 0);
    for (QWidget* view : std::initializer_list<QWidget*>{
             matchCaseButton_, wholeWordButton_, regexButton_, escapesButton_, wrapAroundButton_,
             historyButton_, counterLabel_, prevButton_, nextButton_, advancedButton_,
             closeButton_}) {
        strip->addWidget(view, 0, Qt::AlignVCenter);
    }
    auto* findRow = new QHBoxLayout;
    findRow->setContentsMargins(0, 0, 0, 0);
    findRow->setSpacing(12);
    findRow->addWidget(disclosureButton_, 0, Qt::AlignVCenter);
    // The row's spacing of 12 would be too wide between arrow and field; adding -6 leaves 12 - 6 =
    // 6, the same gap the replace row uses below.
    findRow->addSpacing(6 - 12);
    findRow->addWidget(queryField_, 1, Qt::AlignVCenter);
    findRow->addLayout(strip);

    // The replace row: a spacer as wide as the disclosure button keeps the
    // replace field under the query field.
    replaceRow_ = new QWidget(this);
    auto* replaceLayout = new QHBoxLayout(replaceRow_);
    replaceLayout->setContentsMargins(0, 0, 0, 0);
    replaceLayout->setSpacing(8);
    // Spacers do not draw the layout's own spacing of 8 around them, so the field starts at the
    // button's width + 6, in line with the query field above.
    replaceLayout->addSpacing(disclosureButton_->sizeHint().width());
    replaceLayout->addSpacing(6);
    replaceLayout->addWidget(replaceField_, 1, Qt::AlignVCenter);
    replaceLayout->addWidget(replaceButton_, 0, Qt::AlignVCenter);
    replaceLayout->addWidget(replaceAllButton_, 0, Qt::AlignVCenter);
    // Hidden to match replaceVisible_, which starts false, and the right-pointing arrow.
    replaceRow_->setVisible(false);

    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(4);
    // The extra pixel at the bottom leaves room for the separator line, which resizeEvent() lays
    // over the last pixel row.
    outer->setContentsMargins(10, 5, 10, 5 + 1);
    outer->addLayout(findRow);
    outer->addWidget(replaceRow_);

    // Tab goes from the query to the replacement and its buttons, then to
    // the toggles: the order of the work, not the order the views were made.
    const std::initializer_list<QWidget*> tabOrder{
        queryField_,      replaceField_,    replaceButton_, replaceAllButton_, disclosureButton_,
        matchCaseButton_, wholeWordButton_, regexButton_,   escapesButton_,    wrapAroundButton_,
        historyButton_,   prevButton_,      nextButton_,    advancedButton_,   closeButton_};
    // Each call places one view directly after another, so the chain must be linked from front to
    // back. The 15 views give 14 pairs; the loop stops when no successor is left.
    for (auto it = tabOrder.begin(); std::next(it) != tabOrder.end(); ++it) {
        QWidget::setTabOrder(*it, *std::next(it));
    }

    // Not added to a layout: resizeEvent() positions it by hand. Its colour comes from the Window
    // role of its own palette, filled in by applyChromeColors().
    separatorView_ = new QFrame(this);
    separatorView_->setFixedHeight(1);
    separatorView_->setAutoFillBackground(true);
    // The fixed vertical policy holds the bar to its size hint, so it grows and shrinks only when
    // the replace row appears or goes.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    applyChromeColors();
}

search::SearchOptions FindBarView::currentQuery() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    search::SearchOptions options;
    options.query = queryField_->text().toStdString();
    options.caseSensitive = matchCaseButton_->isChecked();
    options.wholeWord = wholeWordButton_->isChecked();
    options.regex = regexButton_->isChecked();
    options.escapes = escapesButton_->isChecked();
    return options;
}

// Sends nothing while ignoreFieldEdits_ is set. The wrap-around toggle arrives here too although
// the options do not carry it, so a delegate that needs it must ask the bar through wrapAround().
void FindBarView::queryDidChange() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (ignoreFieldEdits_) return;
    const search::SearchOptions options = currentQuery();
    toDelegate([this, &options](FindBarDelegate& d) { d.findBarQueryDidChange(*this, options); });
}

void FindBarView::textEdited() {
    if (ignoreFieldEdits_) return;
    queryDidChange();
}

void FindBarView::queryFieldReturn(bool previous) {
    // Sent even when the text has not changed since the last edit, so the delegate has the current
    // query and toggles before it is asked to move to a match.
    queryDidChange();
    toDelegate([this, previous](FindBarDelegate& d) {
        if (previous) {
            d.findBarFindPrevious(*this);
        } else {
            d.findBarFindNext(*this);
        }
    });
}

// The click has already flipped the button, so its checked state is the wanted visibility. Focus
// moves only here: callers of setReplaceVisible() keep the focus where it was.
void FindBarView::disclosureToggled() {
    setReplaceVisible(disclosureButton_->isChecked());
    if (replaceVisible_) {
        replaceField_->setFocus(Qt::OtherFocusReason);
        replaceField_->selectAll();
    }
}

void FindBarView::setReplaceVisible(bool visible) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Records what was asked for. The row's own isVisible() would also be false whenever the bar
    // itself is hidden, so it cannot stand in for this flag.
    replaceVisible_ = visible;
    replaceRow_->setVisible(visible);
    {
        // Brings the button in line when the call came from code, without its toggled signal
        // reaching a listener. The block ends with this scope.
        const QSignalBlocker block(disclosureButton_);
        disclosureButton_->setChecked(visible);
    }
    disclosureButton_->setArrowType(visible ? Qt::DownArrow : Qt::RightArrow);
    disclosureButton_->setToolTip(visible ? QStringLiteral("Hide Replace")
                                          : QStringLiteral("Show Replace"));
    // The size hint has changed with the row, and the parent's layout must be told so that it
    // gives the bar its new height.
    updateGeometry();
}

void FindBarView::load(const search::SearchOptions& options, const std::string& replacement,
                       bool wrapAround) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Without the flag, each toggle that changes state below would send its own query change, with
    // up to five half-loaded combinations reaching the delegate.
    ignoreFieldEdits_ = true;
    queryField_->setText(QString::fromStdString(options.query));
    replaceField_->setText(QString::fromStdString(replacement));
    const std::pair<QToolButton*, bool> states[] = {{matchCaseButton_, options.caseSensitive},
                                                    {wholeWordButton_, options.wholeWord},
                                                    {regexButton_, options.regex},
                                                    {escapesButton_, options.escapes},
                                                    {wrapAroundButton_, wrapAround}};
    for (const auto& [button, on] : states) button->setChecked(on);
    ignoreFieldEdits_ = false;
}

bool FindBarView::wrapAround() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return wrapAroundButton_->isChecked();
}

std::string FindBarView::replacement() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return replaceField_->text().toStdString();
}

// Only stores the colour; the bar keeps its present background until applyChromeColors() runs.
// Passing std::nullopt goes back to the palette's window colour.
void FindBarView::setChromeBackgroundOverride(std::optional<QColor> color) {
    TAVRIN_ASSERT_MAIN_THREAD();
    chromeBackgroundOverride_ = std::move(color);
}

void FindBarView::applyChromeColors() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Stops a nested call, should setting a palette below lead back here through changeEvent().
    if (applyingColors_) return;
    applyingColors_ = true;
    chromeBackground_ = chromeBackgroundOverride_.value_or(palette().color(QPalette::Window));
    QPalette separator = separatorView_->palette();
    // The separator fills itself with its Window role, so the bar's Mid shade is stored under that
    // role to become the line colour.
    separator.setColor(QPalette::Window, palette().color(QPalette::Mid));
    separatorView_->setPalette(separator);
    applyingColors_ = false;
    update();
}

void FindBarView::setCounter(const QString& text, const QColor& color) {
    TAVRIN_ASSERT_MAIN_THREAD();
    counterLabel_->setText(text);
    QPalette colors = counterLabel_->palette();
    // The tone's colour, lighter or darker where it reads too faintly on the
    // bar.
    const QColor readable = render::readableOn(color, chromeBackground_);
    render::setBadgeColors(*counterLabel_, readable, chromeBackground_);
    colors.setColor(QPalette::WindowText, readable);
    counterLabel_->setPalette(colors);
    // Until the first counter arrives the label draws in the placeholder role; without this switch
    // the colour set under WindowText would not show.
    counterLabel_->setForegroundRole(QPalette::WindowText);
}

// The menu has no parent, so the caller owns it through the returned pointer. The history is read
// afresh on each call, so a menu does not follow later changes.
std::unique_ptr<QMenu> FindBarView::buildHistoryMenu() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto menu = std::make_unique<QMenu>();
    const std::vector<std::string> entries = tools::history(tools::kFindQueryHistoryKey);
    if (entries.empty()) {
        // Disabled and without a handler: it tells the user the list is empty and cannot be picked
        // as a query.
        menu->addAction(QStringLiteral("No Recent Searches"))->setEnabled(false);
        return menu;
    }
    for (const std::string& entry : entries) {
        const QString text = QString::fromStdString(entry);
        QAction* item = menu->addAction(text);
        // The pick reads the entry from the action's data, because menu text gives "&" a special
        // meaning and is meant for display.
        item->setData(text);
        // The action is captured as a bare pointer, which holds because the signal comes from that
        // same action. With the bar as context, the connection ends if the bar is destroyed first.
        connect(item, &QAction::triggered, this, [this, item] {
            if (item->data().typeId() == QMetaType::QString)
                historyItemPicked(item->data().toString());
        });
    }
    return menu;
}

void FindBarView::showHistoryMenu() {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::unique_ptr<QMenu> menu = buildHistoryMenu();
    // exec() blocks until the menu closes, and a pick is handled before it returns, so the menu
    // can be destroyed at the end of this method. It opens 4 pixels below the button's lower left
    // corner.
    menu->exec(historyButton_->mapToGlobal(QPoint(0, historyButton_->height() + 4)));
}

void FindBarView::historyItemPicked(const QString& entry) {
    TAVRIN_ASSERT_MAIN_THREAD();
    ignoreFieldEdits_ = true;
    queryField_->setText(entry);
    // Must be cleared before queryDidChange(), which would otherwise return early and leave the
    // picked entry unsearched.
    ignoreFieldEdits_ = false;
    queryDidChange();
}

// Receives keys that the focused child has left unhandled. Only a bare Escape closes the bar; with
// a modifier held it goes on to the base class.
void FindBarView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        toDelegate([this](FindBarDelegate& d) { d.findBarClose(*this); });
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FindBarView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == queryField_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool returnKey = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Enter on the number pad carries KeypadModifier; dropping it lets Shift+Enter there match
        // as well. The comparison is exact, so Ctrl+Shift+Return is not taken.
        const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (returnKey && modifiers == Qt::ShiftModifier) {
            queryFieldReturn(true);
            // Swallows the key. If the field saw it too, it would emit returnPressed and a search
            // forward would follow the one backward.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Follows a theme change while the bar is open. An override colour survives it, since
// applyChromeColors() prefers that to the palette.
void FindBarView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        applyChromeColors();
}

void FindBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), chromeBackground_);
}

void FindBarView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Covers the bottom pixel row over the full width: in a bar 40 high the line sits at y = 39.
    // It is raised so that no sibling widget hides it.
    separatorView_->setGeometry(0, height() - 1, width(), 1);
    separatorView_->raise();
}

}  // namespace tavrin::findui
