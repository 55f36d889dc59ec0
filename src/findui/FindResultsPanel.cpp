/*
 * Shows either a list of search matches or hits outside a loaded slice as a two-column table under
 * a header and a toolbar. The buttons and the grouping and sorting choices go to a delegate;
 * groups come back through setGroups, a sort through sortDidEnd. A table row is mapped through
 * displayRows_ or sortOrder_, or directly, to an index in the shared match list. The model fetches
 * texts with rowText, which caches them by row, so a change in what the rows stand for has to end
 * in reloadRows. resetList leaves the header and the selection alone: updateHeader and
 * selectCurrentRow bring them up to date afterwards.
 */
#include "findui/FindResultsPanel.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::findui {

namespace {

// Two roles carry what the delegate needs besides the text: the highlight, as a QPoint whose x is
// the first UTF-16 unit and whose y is the number of units, and whether the row is a group title.
constexpr int kHighlightRole = Qt::UserRole + 1;
constexpr int kGroupRole = Qt::UserRole + 2;

// Used for the match texts and also to measure the row height in buildLayout, so a change of size
// here reaches both.
QFont monospaced(bool semibold = false) {
    QFont font = render::fixedPitchFont();
    font.setPointSizeF(render::uiPointSize(12));
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

QFont systemFont(double points, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPointSizeF(render::uiPointSize(points));
    font.setWeight(weight);
    return font;
}

// UTF-16 position of a UTF-8 byte offset of a well-formed text (an offset
// inside a character counts from that character's start).
int utf16Position(std::string_view text, uint64_t byteOffset) {
    int units = 0;
    // Continuation bytes are skipped, so a character counts once, at its lead byte. A lead byte
    // from 0xF0 up starts a four-byte character, which takes a surrogate pair in UTF-16. With
    // characters of 1, 2 and 4 bytes, offset 7 gives 1 + 1 + 2 = 4 units.
    for (uint64_t i = 0; i < byteOffset && i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Draws the line text with the match's range on a translucent yellow in
// the bold face.
class HighlightDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QVariant range = index.data(kHighlightRole);
        // Group titles and rows without a usable match range need no marking and get the standard
        // drawing.
        if (!range.isValid() || index.data(kGroupRole).toBool()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        const QString text = base.text;
        // With the text removed the style draws just the cell's background and selection.
        // Otherwise the text would appear a second time beneath the parts drawn below.
        base.text.clear();
        base.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);
        const QPoint span = range.toPoint();
        const QRect area = option.rect.adjusted(4, 0, -4, 0);
        const QFont regular = monospaced();
        const QFont bold = monospaced(true);
        const QColor ink = option.state & QStyle::State_Selected
                               ? option.palette.color(QPalette::HighlightedText)
                               : option.palette.color(QPalette::Text);
        const render::Rgba yellow = render::systemColor(
            render::SystemColor::yellow, render::EditorTheme::current().isDark.value_or(false));
        painter->save();
        // The parts are drawn at full length without an ellipsis, so the clip keeps a long line
        // inside its cell.
        painter->setClipRect(area);
        int x = area.left();
        // Draws one part at x and moves x on by its width, so the parts have to be drawn from left
        // to right. The width is measured in the part's own font, as bold text can be wider than
        // regular. An empty part draws nothing, so a match of length zero leaves no mark.
        const auto drawPart = [&](const QString& part, const QFont& font, bool marked) {
            if (part.isEmpty()) return;
            const QFontMetrics metrics(font);
            const int width = metrics.horizontalAdvance(part);
            if (marked)
                painter->fillRect(QRect(x, area.top() + 1, width, area.height() - 2),
                                  QColor(yellow.red, yellow.green, yellow.blue, 128));
            painter->setFont(font);
            painter->setPen(ink);
            painter->drawText(QRect(x, area.top(), width + 1, area.height()),
                              Qt::AlignVCenter | Qt::AlignLeft, part);
            x += width;
        };
        // A span of (4, 3) on "let foo = 1" gives "let ", then "foo" in bold on yellow, then " =
        // 1".
        drawPart(text.left(span.x()), regular, false);
        drawPart(text.mid(span.x(), span.y()), bold, true);
        drawPart(text.mid(span.x() + span.y()), regular, false);
        painter->restore();
    }
};

}  // namespace

// The table's model: asks the panel for each visible row.
class FindResultsModel final : public QAbstractTableModel {
public:
    explicit FindResultsModel(FindResultsPanel& panel) : panel_(panel) {}
    int rowCount(const QModelIndex& parent) const override {
        if (parent.isValid()) return 0;
        // Qt counts rows in int, while the panel counts in 64 bits; a longer list is cut at the
        // largest int instead of wrapping to a negative count.
        return static_cast<int>(std::min<int64_t>(panel_.rowCount(), INT32_MAX));
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        return section == 0 ? QStringLiteral("Line") : QStringLiteral("Match");
    }
    // The view asks separately for the roles of a cell, so one painted row leads here several
    // times; the cache in rowText keeps the repeats cheap. An empty QVariant leaves the choice to
    // the view's defaults.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const FindResultsPanel::RowText row = panel_.rowText(index.row());
        switch (role) {
            case Qt::DisplayRole:
                return QString::fromStdString(index.column() == 0 ? row.line : row.context);
            case Qt::FontRole:
                if (index.column() == 1)
                    return row.isGroup ? systemFont(11, QFont::Bold) : monospaced();
                return {};
            case kHighlightRole:
                if (index.column() == 1 && row.highlight)
                    return QPoint(row.highlight->first, row.highlight->second);
                return {};
            case kGroupRole:
                return row.isGroup;
            default:
                return {};
        }
    }
    // A full reset makes the view forget its rows and its selection, so a row is to be selected
    // after this call, not before it.
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    FindResultsPanel& panel_;
};

// The list starts empty rather than null because the methods dereference it without a test.
// buildLayout has to run before the two updates, which write to the widgets it creates.
FindResultsPanel::FindResultsPanel(std::weak_ptr<document::TavrinDocument> document,
                                   QWidget* parent)
    : QWidget(parent),
      matches(std::make_shared<const std::vector<search::SearchMatch>>()),
      document_(std::move(document)) {
    setObjectName(QStringLiteral("FindResultsPanel"));
    buildLayout();
    updateToolbarEnabling();
    updateHeader();
}

FindResultsPanel::~FindResultsPanel() = default;

template <typename Call>
void FindResultsPanel::toDelegate(Call&& call) {
    // The delegate is held weakly: without one the request is dropped, and the lock keeps it alive
    // until the call returns.
    if (auto delegate = delegate_.lock()) call(*delegate);
}

void FindResultsPanel::buildLayout() {
    headerLabel_ = new QLabel(this);
    headerLabel_->setFont(systemFont(12, QFont::DemiBold));
    staleLabel_ = new QLabel(QStringLiteral("Results may be outdated"), this);
    staleLabel_->setFont(systemFont(11));
    {
        const render::Rgba orange = render::systemColor(
            render::SystemColor::orange, render::EditorTheme::current().isDark.value_or(false));
        QPalette colors = staleLabel_->palette();
        colors.setColor(QPalette::WindowText, render::toQColor(orange));
        staleLabel_->setPalette(colors);
    }
    staleLabel_->hide();
    rerunButton_ = new QPushButton(QStringLiteral("Re-run"), this);
    rerunButton_->setFont(systemFont(11, QFont::Medium));
    closeButton_ = new QPushButton(QString(QChar(0x2715)), this);
    closeButton_->setFont(systemFont(12, QFont::Medium));
    connect(rerunButton_, &QPushButton::clicked, this, [this] {
        toDelegate(
            [this](FindResultsPanelDelegate& d) { d.findResultsPanelRequestedRerun(*this); });
    });
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        toDelegate(
            [this](FindResultsPanelDelegate& d) { d.findResultsPanelRequestedClose(*this); });
    });

    groupPopup_ = new QComboBox(this);
    // The positions matter: groupChanged and updateToolbarEnabling refer to these entries as 0, 1
    // and 2.
    groupPopup_->addItems({QStringLiteral("No Grouping"), QStringLiteral("Group by Capture ($1)"),
                           QStringLiteral("Group by CSV Column")});
    sortPopup_ = new QComboBox(this);
    sortPopup_->addItems({QStringLiteral("Document Order"), QStringLiteral("By Match Text")});
    filterToButton_ = new QPushButton(QStringLiteral("Filter to Matches"), this);
    exportButton_ = new QPushButton(QStringLiteral("Export\u2026"), this);
    for (QWidget* control :
         std::initializer_list<QWidget*>{groupPopup_, sortPopup_, filterToButton_, exportButton_})
        control->setFont(systemFont(11));
    // The activated signal reports a user's choice even of the entry already shown, so picking "By
    // Match Text" again asks for a new sort.
    connect(groupPopup_, &QComboBox::activated, this, [this](int item) { groupChanged(item); });
    connect(sortPopup_, &QComboBox::activated, this, [this](int item) { sortChanged(item); });
    connect(filterToButton_, &QPushButton::clicked, this, [this] {
        toDelegate([this](FindResultsPanelDelegate& d) {
            d.findResultsPanelRequestedFilterToMatches(*this);
        });
    });
    connect(exportButton_, &QPushButton::clicked, this, [this] {
        toDelegate(
            [this](FindResultsPanelDelegate& d) { d.findResultsPanelRequestedExport(*this); });
    });

    model_ = new FindResultsModel(*this);
    // setModel does not take ownership, so the panel becomes the model's parent. The model keeps a
    // reference to the panel and thus goes with it.
    model_->setParent(this);
    tableView_ = new QTableView(this);
    tableView_->setModel(model_);
    // The view does not own a column's delegate either; passing the table as parent takes care of
    // its deletion.
    tableView_->setItemDelegateForColumn(1, new HighlightDelegate(tableView_));
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setAlternatingRowColors(true);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->setWordWrap(false);
    tableView_->verticalHeader()->hide();
    // One fixed height for the rows spares the view from fetching texts to measure them, which
    // matters for long lists. The height is that of the match font plus 4 pixels.
    tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView_->verticalHeader()->setDefaultSectionSize(QFontMetrics(monospaced()).height() + 4);
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->horizontalHeader()->setMinimumSectionSize(50);
    tableView_->setColumnWidth(0, 70);
    connect(tableView_, &QTableView::clicked, this,
            [this](const QModelIndex& index) { rowClicked(index.row()); });

    auto* upper = new QHBoxLayout;
    upper->setContentsMargins(12, 6, 12, 6);
    upper->setSpacing(8);
    upper->addWidget(headerLabel_);
    upper->addWidget(staleLabel_);
    upper->addStretch(1);
    upper->addWidget(rerunButton_);
    upper->addWidget(closeButton_);
    auto* lower = new QHBoxLayout;
    lower->setContentsMargins(12, 0, 12, 6);
    lower->setSpacing(8);
    lower->addWidget(groupPopup_);
    lower->addWidget(sortPopup_);
    lower->addStretch(1);
    lower->addWidget(filterToButton_);
    lower->addWidget(exportButton_);
    auto* column = new QVBoxLayout(this);
    // The top margin of one pixel leaves room for the line that paintEvent draws along the upper
    // edge.
    column->setContentsMargins(0, 1, 0, 0);
    column->setSpacing(0);
    column->addLayout(upper);
    column->addLayout(lower);
    column->addWidget(tableView_, 1);
}

void FindResultsPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.fillRect(QRect(0, 0, width(), 1), palette().color(QPalette::Mid));
}

// ---- State ----

void FindResultsPanel::reloadRows() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Both caches are keyed by row, not by match, so after a regrouping or a sort their entries
    // would belong to other matches. They are emptied before the reset because the view may ask
    // for rows again as soon as it is told.
    contextCache_.clear();
    lineTextCache_.clear();
    model_->reload();
}

// Installs a new list in document order without groups and leaves the out-of-slice view if that
// was showing. A null list is replaced with an empty one, which keeps the member safe to
// dereference.
void FindResultsPanel::resetList(MatchList list) {
    TAVRIN_ASSERT_MAIN_THREAD();
    content = Content::searchMatches;
    matches = list ? std::move(list) : std::make_shared<const std::vector<search::SearchMatch>>();
    displayRows_.reset();
    sortOrder_.reset();
    // A sort running for the old list must not land on the new one.
    ++sortGeneration_;
    // While this flag is set, groupChanged and sortChanged return at once, so putting the popups
    // back is not taken for a user's choice.
    settingPopups_ = true;
    groupPopup_->setCurrentIndex(0);
    sortPopup_->setCurrentIndex(0);
    settingPopups_ = false;
    // Also brings the sort popup back if a sort of the old list had disabled it: the late
    // sortDidEnd for that sort returns before it gets to enabling the controls.
    updateToolbarEnabling();
    reloadRows();
}

// The total may be larger than the number of hits handed over; updateHeader then says how many are
// shown. The search matches stay in place, but rowCount, rowText and matchAtRow test the content
// first and so do not mix the two lists.
void FindResultsPanel::showOutOfSlice(std::vector<search::OutOfSliceMatch> hits, int64_t total) {
    TAVRIN_ASSERT_MAIN_THREAD();
    content = Content::outOfSliceFilter;
    outOfSliceMatches = std::move(hits);
    outOfSliceTotal = total;
    // A sort still running was meant for the search matches, so its result must no longer be
    // accepted.
    ++sortGeneration_;
    reloadRows();
    tableView_->clearSelection();
    updateToolbarEnabling();
    updateHeader();
}

void FindResultsPanel::noteSnapshotVersion(uint64_t version) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (content != Content::searchMatches) return;
    // A list is stale when its version differs from the given one, in either direction: a list of
    // version 7 becomes stale at 8 and is current again if 7 is reported. An empty list does not
    // count as stale. The header is rewritten just when the flag changes.
    if (!matches->empty()) {
        const bool stale = snapshotVersion != version;
        if (stale != isStale) {
            isStale = stale;
            updateHeader();
        }
    } else if (isStale) {
        isStale = false;
        updateHeader();
    }
}

// Lays the groups out as one flat run of rows, each title followed by its members. Groups and a
// sort order exclude each other, so setting groups drops the order. No groups means going back to
// plain rows.
void FindResultsPanel::setGroups(std::optional<std::vector<ResultGroup>> groups) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!groups) {
        displayRows_.reset();
        reloadRows();
        return;
    }
    std::vector<DisplayRow> rows;
    const auto count = static_cast<int64_t>(matches->size());
    for (const ResultGroup& group : *groups) {
        int64_t members = 0;
        // Adds 1 for an index inside the list and 0 for one outside it, so the number in the title
        // equals the rows below it. For a list of 5 matches, members 1, 4 and 9 give a count of 2
        // and three rows with the title. A group left with no members gets no title.
        for (int64_t index : group.members) members += index >= 0 && index < count;
        if (members == 0) continue;
        rows.push_back({true, group.title, members, -1});
        for (int64_t index : group.members) {
            if (index >= 0 && index < count) rows.push_back({false, {}, 0, index});
        }
    }
    displayRows_ = std::move(rows);
    sortOrder_.reset();
    reloadRows();
}

// With an order set, row r stands for the match at order[r]; without one the rows follow the
// document. Groups are dropped in both cases, as matchAtRow would otherwise look at them first.
void FindResultsPanel::applySortOrder(std::optional<std::vector<int64_t>> order) {
    TAVRIN_ASSERT_MAIN_THREAD();
    sortOrder_ = std::move(order);
    displayRows_.reset();
    reloadRows();
}

void FindResultsPanel::updateHeader() {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::string text;
    if (content == Content::searchMatches) {
        const auto count = static_cast<int64_t>(matches->size());
        if (count == 0) {
            text = "No matches";
        } else if (currentMatchIndex) {
            // The stored index counts from 0 and the text from 1, so index 0 of 12 matches reads
            // "1 of 12 matches".
            text = std::to_string(*currentMatchIndex + 1) + " of " +
                   platform::formatGroupedInteger(count) + " matches";
        } else {
            text = platform::formatGroupedInteger(count) + " matches";
        }
        staleLabel_->setVisible(isStale);
        // With an empty list that is not stale there is nothing to run again.
        rerunButton_->setEnabled(isStale || count > 0);
    } else {
        if (outOfSliceTotal > 0) {
            text = platform::formatGroupedInteger(outOfSliceTotal) + " additional match" +
                   (outOfSliceTotal == 1 ? "" : "es") + " outside loaded slice";
            const auto shown = static_cast<int64_t>(outOfSliceMatches.size());
            // With 500 hits in total and 200 handed over, the header ends in "(showing first
            // 200)".
            if (shown < outOfSliceTotal)
                text += " (showing first " + platform::formatGroupedInteger(shown) + ")";
        } else {
            text = "No additional matches outside loaded slice";
        }
        staleLabel_->setVisible(false);
        rerunButton_->setEnabled(true);
    }
    headerLabel_->setText(QString::fromStdString(text));
}

void FindResultsPanel::updateToolbarEnabling() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // These four controls work on the search matches, so they are off for an empty list and for
    // out-of-slice hits.
    const bool enabled = content == Content::searchMatches && !matches->empty();
    for (QWidget* control :
         std::initializer_list<QWidget*>{groupPopup_, sortPopup_, filterToButton_, exportButton_})
        control->setEnabled(enabled);
    // A combo box uses a QStandardItemModel by default, which lets single entries be disabled
    // while the popup itself stays usable.
    if (auto* items = qobject_cast<QStandardItemModel*>(groupPopup_->model())) {
        items->item(1)->setEnabled(canGroupByCapture);
        items->item(2)->setEnabled(canGroupByColumn);
    }
}

void FindResultsPanel::selectCurrentRow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto count = static_cast<int64_t>(matches->size());
    // A match index equals its row number only in document order without groups. In the other
    // layouts the selection is cleared rather than put on a row that shows a different match.
    // Selecting through the selection model does not emit clicked, so the delegate is not told of
    // a choice the user did not make.
    if (content == Content::searchMatches && currentMatchIndex && *currentMatchIndex >= 0 &&
        *currentMatchIndex < count && !displayRows_ && !sortOrder_) {
        const QModelIndex index = model_->index(static_cast<int>(*currentMatchIndex), 0);
        tableView_->selectionModel()->select(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        tableView_->scrollTo(index);
    } else {
        tableView_->clearSelection();
    }
}

// ---- Rows ----

int64_t FindResultsPanel::rowCount() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (content == Content::outOfSliceFilter) return static_cast<int64_t>(outOfSliceMatches.size());
    if (displayRows_) return static_cast<int64_t>(displayRows_->size());
    // A sort order does not enter into the count; it rearranges the rows of the same list.
    return static_cast<int64_t>(matches->size());
}

// Maps a table row to an index in the match list, through the groups if there are any, else
// through the sort order, else unchanged. Group titles and out-of-slice rows have no match to
// give.
std::optional<int64_t> FindResultsPanel::matchAtRow(int64_t row) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (content != Content::searchMatches || row < 0 || row >= rowCount()) return std::nullopt;
    if (displayRows_) {
        const DisplayRow& display = (*displayRows_)[static_cast<size_t>(row)];
        if (display.isGroup) return std::nullopt;
        return display.index;
    }
    if (sortOrder_) {
        // An order shorter than the list has nothing for the rows past its end: with 3 entries for
        // 5 matches, rows 3 and 4 give no match.
        if (row >= static_cast<int64_t>(sortOrder_->size())) return std::nullopt;
        return (*sortOrder_)[static_cast<size_t>(row)];
    }
    return row;
}

// Builds the texts of one row on demand, so a long list costs no more than the rows the view asks
// for. A row out of range gives an empty text.
FindResultsPanel::RowText FindResultsPanel::rowText(int64_t row) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (row < 0 || row >= rowCount()) return {};
    if (content == Content::outOfSliceFilter) {
        if (auto cached = contextCache_.find(row); cached != contextCache_.end())
            return cached->second;
        const search::OutOfSliceMatch& hit = outOfSliceMatches[static_cast<size_t>(row)];
        // Lines are stored from 0 and shown from 1. The preview comes with the hit, so the
        // document is not needed here.
        RowText text{std::to_string(hit.line + 1), hit.preview, std::nullopt, false};
        contextCache_.emplace(row, text);
        return text;
    }
    // Titles are handled ahead of the cache and put together on every call, since they need no
    // document text.
    if (displayRows_ && (*displayRows_)[static_cast<size_t>(row)].isGroup) {
        const DisplayRow& group = (*displayRows_)[static_cast<size_t>(row)];
        return {"", group.title + "  (" + std::to_string(group.count) + ")", std::nullopt, true};
    }
    if (auto cached = contextCache_.find(row); cached != contextCache_.end()) return cached->second;
    const std::optional<int64_t> index = matchAtRow(row);
    if (!index || *index < 0 || *index >= static_cast<int64_t>(matches->size())) return {};
    const search::SearchMatch& match = (*matches)[static_cast<size_t>(*index)];
    auto document = document_.lock();
    // Without its document the match still has a line number to show. This answer is not put in
    // the cache.
    if (!document) return {std::to_string(match.line + 1), "", std::nullopt, false};

    auto lineText = lineTextCache_.find(row);
    if (lineText == lineTextCache_.end()) {
        // Pieces and lines are taken from one snapshot so that they describe the same text. It is
        // the document's present state, which may be newer than the match list.
        const storage::DocumentSnapshot snapshot = document->snapshot();
        lineText =
            lineTextCache_
                .emplace(row, resultLineText(match.line, snapshot.pieces(), snapshot.lines()))
                .first;
    }
    const std::string& line = lineText->second;
    RowText text{std::to_string(match.line + 1), line, std::nullopt, false};
    // Match positions count from the start of the document, so the line's start is subtracted: a
    // match at 104 of length 3 in a line starting at 100 covers bytes 4 to 7. A start before the
    // line would turn into a huge unsigned offset, and an end past the fetched text has no place
    // to be drawn. In both cases the row keeps its text and goes without a highlight.
    if (match.matchByteStart >= match.lineByteStart) {
        const uint64_t start = match.matchByteStart - match.lineByteStart;
        const uint64_t end = start + match.matchByteLength;
        if (end <= line.size()) {
            const int from = utf16Position(line, start);
            const int to = utf16Position(line, end);
            text.highlight = std::pair{from, std::max(to - from, 0)};
        }
    }
    contextCache_.emplace(row, text);
    return text;
}

void FindResultsPanel::rowClicked(int64_t row) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (row < 0) return;
    if (content == Content::searchMatches) {
        const std::optional<int64_t> index = matchAtRow(row);
        // A click on a group title ends here.
        if (!index) return;
        toDelegate([this, index](FindResultsPanelDelegate& d) {
            d.findResultsPanelDidSelectMatch(*this, *index);
        });
    } else if (row < static_cast<int64_t>(outOfSliceMatches.size())) {
        toDelegate([this, row](FindResultsPanelDelegate& d) {
            d.findResultsPanelDidSelectOutOfSliceHit(*this, row);
        });
    }
}

// Grouping by capture or by column is left to the delegate, whose answer arrives through
// setGroups. Going back to no grouping needs no outside work and is done here.
void FindResultsPanel::groupChanged(int item) {
    if (settingPopups_) return;
    if (item == 1 || item == 2) {
        toDelegate([this, item](FindResultsPanelDelegate& d) {
            d.findResultsPanelRequestedGrouping(*this, item == 2);
        });
        return;
    }
    if (delegate_.lock()) setGroups(std::nullopt);
}

void FindResultsPanel::sortChanged(int item) {
    if (settingPopups_) return;
    if (item == 1) {
        sortByMatchText();
        return;
    }
    // Voids a sort that may still be running, which would otherwise replace the document order
    // chosen now.
    ++sortGeneration_;
    applySortOrder(std::nullopt);
}

void FindResultsPanel::sortByMatchText() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!delegate_.lock()) return;
    // The generation is raised before the delegate is asked, because sortDidEnd accepts a result
    // only under the number in force when it arrives. The popup stays disabled until the sort ends
    // or a new list is installed.
    ++sortGeneration_;
    sortPopup_->setEnabled(false);
    toDelegate(
        [this](FindResultsPanelDelegate& d) { d.findResultsPanelRequestedSortByMatchText(*this); });
}

void FindResultsPanel::sortDidEnd(uint64_t generation, const MatchList& list,
                                  std::optional<std::vector<int64_t>> order) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // If a sort began at generation 4 and a new list has since raised it to 5, the result for 4 is
    // dropped and the controls, which belong to the newer state, are left as they are.
    if (sortGeneration_ != generation) return;
    // Comes before the list is compared, so the sort popup is enabled again even when the order is
    // then discarded.
    updateToolbarEnabling();
    // The same list, not merely one of the same length.
    if (matches != list) return;
    if (order) {
        applySortOrder(std::move(order));
        return;
    }
    // The sort was cancelled: the rows stay in document order.
    settingPopups_ = true;
    // The popup goes by the order still in force, as an earlier sort survives the cancelling of a
    // later one.
    sortPopup_->setCurrentIndex(sortOrder_ ? 1 : 0);
    settingPopups_ = false;
}

}  // namespace tavrin::findui
