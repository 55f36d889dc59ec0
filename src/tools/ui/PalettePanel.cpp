/*
 * Turns a list of candidate rows and a typed query into a small keyboard-driven picker window. On
 * each show() the controller asks its candidates callback for rows, passes them with the query
 * text through the filter, and puts the result into the model, which the list draws through the
 * delegate. Keys pressed in the query field reach the controller through an event filter before
 * the field sees them. Choosing a row copies its action, hides the panel and queues the action, so
 * it runs outside the key or click handler. The model holds only the filtered rows; the full set
 * stays in the controller, so each edit filters from the complete list again.
 */
#include "tools/ui/PalettePanel.h"

#include <QApplication>
#include <QBackingStore>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "platform/MainLoop.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/UiMetrics.h"
#include "tools/FuzzyScore.h"

namespace tavrin::tools::ui {

namespace {

// The widget's base colour (what a field or a list fills itself with)
// transparent, the panel's own fill showing through.
void makeBaseTransparent(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    widget.setPalette(palette);
}

}  // namespace

// ---- layouts

PickerLayout PickerLayout::standard() {
    PickerLayout layout;
    layout.size = QSize(580, 420);
    layout.cornerRadius = 12;
    layout.queryFont = QApplication::font();
    layout.queryFont.setPointSizeF(render::uiPointSize(18));
    layout.fieldTop = 14;
    layout.fieldSide = 16;
    layout.separatorGap = 12;
    layout.rowHeight = 30;
    layout.rowFont = QApplication::font();
    return layout;
}

PickerLayout PickerLayout::compact() {
    PickerLayout layout;
    layout.size = QSize(360, 220);
    layout.cornerRadius = 10;
    layout.queryFont = render::fixedPitchFont();
    layout.queryFont.setPointSizeF(render::uiPointSize(13));
    layout.fieldTop = 10;
    layout.fieldSide = 14;
    layout.separatorGap = 8;
    layout.rowHeight = 24;
    // Copied only after the point size is set above, so rows and query share both face and size.
    layout.rowFont = layout.queryFont;
    return layout;
}

// ---- rows

CenteredPaletteDelegate::CenteredPaletteDelegate(int rowHeight, QFont font, QObject* parent)
    : QStyledItemDelegate(parent), rowHeight_(rowHeight), font_(std::move(font)) {}

QSize CenteredPaletteDelegate::sizeHint(const QStyleOptionViewItem& option,
                                        const QModelIndex&) const {
    // The width is whatever the view offers; only the height is fixed. All rows must report the
    // same height, because the list is set to uniform item sizes and does not measure each one.
    return QSize(option.rect.width(), rowHeight_);
}

void CenteredPaletteDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    // The style draws only the row's background and selection: the text is cleared from a copy of
    // the option, then drawn by hand below in two fonts. Without the clearing the primary text
    // would appear twice.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    const QString primary = index.data(Qt::DisplayRole).toString();
    const QString secondary = index.data(PickerModel::kSecondaryRole).toString();
    QFont secondaryFont = font_;
    // Four fifths of the primary size, so 15 points gives 12. The lower bound keeps the value
    // positive, which setPointSizeF() requires.
    secondaryFont.setPointSizeF(std::max(1.0, font_.pointSizeF() * 0.8));

    const QRect area = option.rect.adjusted(10, 0, -10, 0);
    const QFontMetrics primaryMetrics(font_);
    // Vertically centred: the text's own height, moved down by half the slack.
    const int dy = std::max(0, (area.height() - primaryMetrics.height()) / 2);
    // drawText() with a point takes the baseline, not the top, hence the added ascent. In a 30 px
    // row with text 18 px high and an ascent of 14, dy is 6 and the baseline lies 20 px below the
    // row's top.
    const int baseline = area.top() + dy + primaryMetrics.ascent();

    painter->save();
    painter->setFont(font_);
    painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // The primary text may take the full width and the secondary gets only what is left. In an
    // area 540 px wide, a primary of 200 and a gap of 8 leave 332 for the secondary; a primary
    // that fills the area leaves it out.
    const QString shownPrimary = primaryMetrics.elidedText(primary, Qt::ElideRight, area.width());
    painter->drawText(area.left(), baseline, shownPrimary);
    // The secondary text (a menu's name, a folder) after a gap of two spaces.
    const int used =
        primaryMetrics.horizontalAdvance(shownPrimary) +
        (secondary.isEmpty() ? 0 : primaryMetrics.horizontalAdvance(QStringLiteral("  ")));
    if (!secondary.isEmpty() && used < area.width()) {
        const QFontMetrics secondaryMetrics(secondaryFont);
        painter->setFont(secondaryFont);
        QColor dim =
            palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
        painter->setPen(dim);
        // Both texts stand on the same baseline, so the smaller one lines up with the larger at
        // the foot of the letters.
        painter->drawText(
            area.left() + used, baseline,
            secondaryMetrics.elidedText(secondary, Qt::ElideRight, area.width() - used));
    }
    painter->restore();
}

// The reset makes the view drop its selection and current row, so callers that want a row selected
// must select it again afterwards. References taken from items() before the call no longer hold.
void PickerModel::setItems(std::vector<PickerItem> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
}

// A flat list: only the invisible root has children, so any valid parent reports none.
int PickerModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant PickerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= items_.size())
        return {};
    auto& item = items_[static_cast<size_t>(index.row())];
    // The provider runs at the first request for the text and is then dropped, so repaints of this
    // row reuse the stored result. This write inside a const method is why items_ is mutable. Rows
    // that fuzzyFilter() copies from the full list bring their provider along, so the text is made
    // anew after such a refilter.
    if (item.secondaryProvider && (role == kSecondaryRole || role == Qt::ToolTipRole)) {
        item.secondary = item.secondaryProvider();
        item.secondaryProvider = nullptr;
    }
    if (role == Qt::DisplayRole) return item.primary;
    if (role == kSecondaryRole) return item.secondary;
    if (role == Qt::ToolTipRole)
        return item.secondary.isEmpty() ? item.primary : item.primary + item.secondary;
    return {};
}

// ---- panel

PalettePanel::PalettePanel(const PickerLayout& layout, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint), cornerRadius_(layout.cornerRadius) {
    // No translucent window: without a compositing window manager its
    // transparent corners show black. The corners are cut by a mask.
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setFixedSize(layout.size);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, layout.fieldTop, 0, 0);
    column->setSpacing(0);

    queryField_ = new QLineEdit(this);
    queryField_->setFrame(false);
    queryField_->setFont(layout.queryFont);
    queryField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Transparent through the palette, not a style sheet: a widget under a
    // style sheet keeps the palette it was polished with when the
    // application's palette changes (a switch to the dark theme left the
    // list's text dark and its scroll bar light). Only the base colour is
    // set here, so every other colour still follows the application's.
    makeBaseTransparent(*queryField_);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(layout.fieldSide, 0, layout.fieldSide, 0);
    fieldRow->addWidget(queryField_);
    column->addLayout(fieldRow);
    column->addSpacing(layout.separatorGap);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    column->addWidget(separator);

    listView_ = new QListView(this);
    listView_->setFrameShape(QFrame::NoFrame);
    // Lets the view measure one row and reuse the result, which holds because the delegate gives
    // every row the same height.
    listView_->setUniformItemSizes(true);
    listView_->setSelectionMode(QAbstractItemView::SingleSelection);
    listView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Focus stays in the query field even after a click in the list, so typing and the arrow keys
    // keep reaching the controller's event filter.
    listView_->setFocusPolicy(Qt::NoFocus);
    listView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    listView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listView_->viewport()->setAutoFillBackground(false);
    makeBaseTransparent(*listView_);
    // setItemDelegate() does not take ownership; the list view is passed as parent so that the
    // delegate is deleted with it.
    listView_->setItemDelegate(
        new CenteredPaletteDelegate(layout.rowHeight, layout.rowFont, listView_));
    // The stretch factor gives the list all the height left under the separator.
    column->addWidget(listView_, 1);
}

void PalettePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    // A mask is a region of whole pixels, so the curve is flattened to a polygon with integer
    // points. It depends on the size and is therefore rebuilt here rather than set once in the
    // constructor.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void PalettePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The whole window first: where the mask is not applied (an offscreen
    // grab) the corners are the panel's colour, never black.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A one pixel pen is centred on its path. Moved in by half a pixel, the outline of a 580 px
    // wide panel runs from 0.5 to 579.5 and covers whole pixels inside the widget instead of being
    // half cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_,
                        cornerRadius_);
    painter.fillPath(path, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawPath(path);
}

// ---- controller

PickerController::PickerController(const PickerLayout& layout, Candidates candidates, Filter filter,
                                   QObject* parent)
    : QObject(parent),
      panel_(new PalettePanel(layout)),
      model_(new PickerModel(this)),
      candidates_(std::move(candidates)),
      filter_(filter ? std::move(filter) : Filter(&PickerController::fuzzyFilter)) {
    // setModel() also creates the selection model that selectedRow() and selectRow() use, so it
    // has to come before any row is selected.
    panel_->listView()->setModel(model_);
    panel_->queryField()->installEventFilter(this);
    // textEdited fires for the user's typing but not for setText(), so show() and prepare() call
    // refilter() themselves after changing the text.
    connect(panel_->queryField(), &QLineEdit::textEdited, this, [this] { refilter(); });
    connect(panel_->listView(), &QListView::clicked, this, &PickerController::rowClicked);
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &PickerController::applicationStateChanged);
}

PickerController::~PickerController() {
    // Let go of the panel before it dies: QWidget's destructor still hides its
    // children, and their events would reach eventFilter() through a
    // half-destroyed panel.
    PalettePanel* panel = panel_.data();
    panel_.clear();
    // The pointer is already null if the panel was deleted elsewhere; there is then nothing left
    // to delete.
    if (!panel) return;
    panel->queryField()->removeEventFilter(this);
    delete panel;
}

std::vector<PickerItem> PickerController::fuzzyFilter(const std::vector<PickerItem>& all,
                                                      const QString& query) {
    if (query.isEmpty()) return all;
    const FuzzyQuery fuzzy(query.toStdString());
    // Pairs of score and position are sorted instead of whole items, so each matching item is
    // copied once, at the end. Rows without a score are left out. Scores 40, 70 and 40 for rows 0,
    // 1 and 2 give the order 1, 0, 2.
    std::vector<std::pair<int64_t, size_t>> scored;
    for (size_t i = 0; i < all.size(); ++i) {
        if (auto score = fuzzy.score(all[i].primary.toStdString())) scored.emplace_back(*score, i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<PickerItem> out;
    out.reserve(scored.size());
    for (const auto& [score, i] : scored) out.push_back(all[i]);
    return out;
}

QPoint PickerController::placement(const QRect& reference, QSize size) {
    // For a 1200 × 800 reference at the origin and a 580 × 420 panel, x is 600 - 290 = 310 and y
    // is 400 - 210 - 80 = 110.
    return QPoint(reference.x() + reference.width() / 2 - size.width() / 2,
                  reference.y() + reference.height() / 2 - size.height() / 2 - kRiseAboveCentre);
}

QPoint PickerController::defaultPlacement(QSize size) const {
    QRect reference(0, 0, 1200, 800);
    QWidget* active = QApplication::activeWindow();
    // The panel may itself be the active window, and centring it on itself would move it up at
    // every call; the primary screen serves then. The fixed rectangle is used only when there is
    // no screen either.
    if (active && active != panel_) {
        reference = active->frameGeometry();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        reference = screen->availableGeometry();
    }
    return placement(reference, size);
}

QPoint PickerController::keptInside(QPoint origin, QSize size, const QRect& area) {
    if (!area.isValid()) return origin;
    // right() is the last pixel inside, hence the + 1. In an area from 0 to 1000 a 580 px panel
    // wanted at 700 moves to 420. The lower bound is applied last so that it wins: in an area 400
    // px wide the upper limit is -180, and the result is 0.
    const int x = std::max(area.left(), std::min(origin.x(), area.right() + 1 - size.width()));
    const int y = std::max(area.top(), std::min(origin.y(), area.bottom() + 1 - size.height()));
    return {x, y};
}

bool PickerController::isVisible() const {
    return panel_ && panel_->isVisible();
}

int PickerController::selectedRow() const {
    const auto rows = panel_->listView()->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Expects an existing row; the callers check the row count, clamp, or pass a valid index.
void PickerController::selectRow(int row) {
    const QModelIndex index = model_->index(row);
    panel_->listView()->selectionModel()->setCurrentIndex(index,
                                                          QItemSelectionModel::ClearAndSelect);
    panel_->listView()->scrollTo(index);
}

void PickerController::show(const QString& query) {
    // The order matters: refilter() reads both the candidates and the field's text.
    allItems_ = candidates_();
    panel_->queryField()->setText(query);
    refilter();
    QWidget* active = QApplication::activeWindow();
    if (active && active != panel_) {
        // Asking for the window id forces the native window into being; before that windowHandle()
        // may be null and no transient parent could be set.
        panel_->winId();
        if (panel_->windowHandle() && active->windowHandle()) {
            panel_->windowHandle()->setTransientParent(active->windowHandle());
        }
    }
    // Over a window smaller than the panel (or a caret near the screen's
    // edge) the panel still lies on the screen, its query field in view.
    const QSize size = panel_->size();
    const QPoint origin = placement_ ? placement_(size) : defaultPlacement(size);
    // The screen is picked by the panel's centre, so a panel straddling two screens goes wholly
    // onto the one holding its middle. A centre outside every screen falls back to the primary
    // one.
    QScreen* screen = QGuiApplication::screenAt(QRect(origin, size).center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    panel_->move(screen ? keptInside(origin, size, screen->availableGeometry()) : origin);
    hiddenWhileInactive_ = false;
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    panel_->queryField()->setFocus(Qt::OtherFocusReason);
    // Puts the cursor behind a given query without selecting it, so further typing extends the
    // query instead of replacing it.
    panel_->queryField()->end(false);
}

void PickerController::prepare(std::vector<PickerItem> sampleRows) {
    if (!panel_ || panel_->isVisible()) return;
    allItems_ = candidates_();
    panel_->queryField()->clear();
    refilter();
    if (!sampleRows.empty()) {
        auto rows = std::move(sampleRows);
        rows.insert(rows.end(), model_->items().begin(), model_->items().end());
        model_->setItems(std::move(rows));
        // setItems() has just cleared the selection made by refilter(); selecting again has the
        // highlighted look of a row drawn too.
        selectRow(0);
    }
    // Drawn into its own window's back buffer and never flushed, so nothing
    // reaches the screen: the first showing then paints into memory already
    // written once (a fresh buffer's pages cost more to touch than the
    // drawing itself). Into a pixmap where the window has no such buffer.
    panel_->winId();
    QBackingStore* store = panel_->backingStore();
    if (store) {
        const QRect whole(QPoint(), panel_->size());
        store->resize(whole.size());
        store->beginPaint(whole);
        {
            // The inner braces end the painter before endPaint(), since a paint device must not
            // have an active painter when its painting is closed.
            QPainter painter(store->paintDevice());
            panel_->render(&painter, QPoint(), whole, QWidget::DrawChildren);
        }
        store->endPaint();
    } else {
        panel_->grab();
    }
    // The sample rows and candidates served only the drawing; show() collects its own.
    model_->setItems({});
    allItems_.clear();
}

void PickerController::toggle() {
    if (isVisible()) {
        close();
    } else {
        show();
    }
}

void PickerController::refilter() {
    // Replacing the rows drops the selection, so every change of the query moves it back to the
    // first row. With no match nothing is selected, and chooseSelected() then does nothing.
    model_->setItems(filter_(allItems_, panel_->queryField()->text()));
    if (model_->rowCount() > 0) selectRow(0);
}

void PickerController::moveSelection(int step) {
    const int count = model_->rowCount();
    if (count == 0) return;
    // No selection counts as row 0. Among ten rows, a step of +1 from row 9 stays at 9, and -1
    // from row 0 stays at 0.
    selectRow(std::clamp(std::max(selectedRow(), 0) + step, 0, count - 1));
}

void PickerController::chooseSelected(bool alternative) {
    const int row = selectedRow();
    if (row < 0 || row >= model_->rowCount()) return;
    const auto& item = filtered()[static_cast<size_t>(row)];
    // A copy, so the action no longer depends on the model's row, which may be replaced before it
    // runs. Alt on a row without an alternative falls back to the ordinary action.
    auto perform = alternative && item.performAlternative ? item.performAlternative : item.perform;
    close();
    if (!perform) return;
    if (platform::hasMainLoop()) {
        platform::mainLoop().post(std::move(perform));
    } else {
        // Without the platform's main loop the action goes through Qt's event queue, which
        // likewise runs it only after this handler has returned.
        QMetaObject::invokeMethod(qApp, std::move(perform), Qt::QueuedConnection);
    }
}

void PickerController::close() {
    // Otherwise a picker closed on purpose would come back when the application is next activated.
    hiddenWhileInactive_ = false;
    if (panel_) panel_->hide();
}

void PickerController::rowClicked(const QModelIndex& index) {
    if (!index.isValid()) return;
    // chooseSelected() works from the selection, so the clicked row has to be selected first.
    selectRow(index.row());
    chooseSelected();
}

void PickerController::applicationStateChanged(Qt::ApplicationState state) {
    if (!panel_) return;
    if (state == Qt::ApplicationActive) {
        if (hiddenWhileInactive_) {
            hiddenWhileInactive_ = false;
            // Only shown again: query, rows and selection are as they were, and the candidates are
            // not rebuilt.
            panel_->show();
        }
    } else if (panel_->isVisible()) {
        // Hidden directly, not through close(), which would clear the flag. Only a visible panel
        // sets it, so a second inactive state in a row changes nothing.
        panel_->hide();
        hiddenWhileInactive_ = true;
    }
}

bool PickerController::eventFilter(QObject* watched, QEvent* event) {
    // Returning true swallows the key, so the field never handles it. Keys not taken here go on to
    // the field as usual, among them Tab while tabChooses_ is off.
    if (panel_ && watched == panel_->queryField() && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
            case Qt::Key_Up:
                moveSelection(-1);
                return true;
            case Qt::Key_Down:
                moveSelection(+1);
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                chooseSelected(key->modifiers().testFlag(Qt::AltModifier));
                return true;
            case Qt::Key_Escape:
                close();
                return true;
            case Qt::Key_Tab:
                if (tabChooses_) {
                    chooseSelected();
                    return true;
                }
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tavrin::tools::ui
