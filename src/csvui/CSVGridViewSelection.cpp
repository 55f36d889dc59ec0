// The grid's selection model, the inline cell editor, the read-only cell
// inspector and the texts the grid gives assistive technology.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"

namespace tavrin::csvui {

namespace {

// What assistive technology reads of the grid: a group whose name is the
// table's size and whose value is the selected cell.
class CSVGridAccessible final : public QAccessibleWidget {
public:
    // The grid is borrowed, not owned. Both texts are asked from it on each query, so they follow
    // the current table and selection without being stored here.
    explicit CSVGridAccessible(CSVGridView* grid)
        : QAccessibleWidget(grid, QAccessible::Grouping), grid_(grid) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return grid_->accessibilityLabel();
        if (t == QAccessible::Value) return grid_->accessibilityValue();
        return QAccessibleWidget::text(t);
    }

private:
    CSVGridView* grid_;
};

// Qt offers the factory objects of other classes as well; returning null leaves those to other
// factories. Qt takes over the interface returned for a grid.
QAccessibleInterface* gridAccessibleFactory(const QString&, QObject* object) {
    if (auto* grid = qobject_cast<CSVGridView*>(object)) return new CSVGridAccessible(grid);
    return nullptr;
}
}  // namespace

void CSVGridView::installAccessibility() {
    // The static initialiser runs once per process, so creating several grids registers the
    // factory only once.
    static const bool installed = [] {
        QAccessible::installFactory(gridAccessibleFactory);
        return true;
    }();
    (void)installed;
}

// ---------------------------------------------------------------------------
// Inline editor

std::optional<std::string> CSVGridView::cellTextForEditing(int64_t record, int64_t column) {
    if (column < 0) return std::nullopt;
    const auto bytes = rows_->recordBytes(record);
    if (!bytes) return std::nullopt;
    std::vector<csv::CSVField> fields;
    // Splitting stops after the wanted field: for column 2 at most 3 fields are parsed, however
    // long the record is.
    csv::CSVField::splitInto(*bytes, recordIndex->delimiter().byte, fields,
                             static_cast<size_t>(column) + 1);
    // A record shorter than the table has no such field. beginEditing tells this apart from a
    // missing cell and opens an empty editor.
    if (column >= static_cast<int64_t>(fields.size())) return std::nullopt;
    const auto& field = fields[static_cast<size_t>(column)];
    const csv::ByteSpan all(*bytes);
    // The marker begins with a line break, so beginEditing never puts a shortened text in the
    // inline editor, where committing it would lose the rest of the field.
    if (field.length > kMaxFieldBytes)
        return csv::CSVField::text(field.bytes(all).first(kMaxFieldBytes), field.quoted) +
               "\n\xE2\x80\xA6[truncated]";
    return field.textIn(all);
}

void CSVGridView::beginEditing(GridCell cell, std::optional<double> clickX,
                               std::optional<QString> initialText) {
    const int64_t r = cell.row, c = cell.col;
    // A read-only grid shows the cell's text in the inspector instead.
    if (!isEditable) {
        showCellInspector(r, c);
        return;
    }
    std::string text;
    if (r >= rowCount() && !visibleRows_ && indexComplete()) {
        // The starter row or the add row.
    } else if (c >= columnCount() && showsAddColumnSlot()) {
        // The add-column slot.
    } else if (auto t = cellTextForEditing(r, c)) {
        text = std::move(*t);
    } else if (!(r < rowCount() && recordIndex && recordIndex->byteRange(r) && c >= 0 &&
                 c < columnCount())) {
        // Reached only when the cell has no text and no place in the table either. Column 3 of a
        // record with 2 fields in a table of 5 columns does get an empty editor.
        return;
    }
    // The inline editor holds a single line, so text with line breaks, and text that reaches the
    // size limit, is handed to onOpenCellEditor.
    if (text.find_first_of("\r\n") != std::string::npos ||
        text.size() >= static_cast<size_t>(kMaxFieldBytes)) {
        if (onOpenCellEditor) onOpenCellEditor(r, c);
        return;
    }
    // There is one inline editor for all cells, so the text of an earlier edit must be taken out
    // before the widget is filled again below.
    endEditing(true);
    // Opening the editor on the selected cell changes that row only (its text
    // gives way to the editor); on another cell, the two rows.
    const auto display = displayRowForRecord(r);
    const bool opens =
        display && c >= 0 && c <= columnCount() && (c < columnCount() || showsAddColumnSlot());
    const QRectF rect = opens ? cellRectFor(*display, c) : QRectF();
    // Scrolling comes before the frame is computed, since the frame subtracts the origin that this
    // may change. The rectangle itself is in content coordinates and stays valid.
    if (opens) scrollRectToVisible(rect.adjusted(-20, -rowHeight_, 20, rowHeight_));
    // Limits the redraw caused by the selection change to the rows it affects. It must be reset
    // straight afterwards, or later redraws would be limited as well.
    redrawOnlyRows_ = selectedCellMoveRows(r);
    selection_->setSelectedCell(cell);
    redrawOnlyRows_.reset();
    if (!opens) return;

    const double h = QFontMetricsF(cellFont_).height();
    // The editor is a child of the viewport, so the origin is subtracted. It is inset by 8 on both
    // sides and centred on the text height: in a row of 24 with text 16 high it starts 4 below the
    // row's top.
    const QRectF frame(rect.x() + 8 - originX_, rect.y() + (rowHeight_ - h) / 2 - originY_,
                       rect.width() - 16, h + 1);
    const QString opening = QString::fromStdString(text);
    QLineEdit* editor = inlineEditor();
    // The widget is reused, so a font or theme colour changed since the last edit is brought up to
    // date here.
    if (editor->font() != cellFont_) editor->setFont(cellFont_);
    const QColor textColour = render::toQColor(render::EditorTheme::current().text);
    if (editor->palette().color(QPalette::Text) != textColour) {
        QPalette palette = editor->palette();
        palette.setColor(QPalette::Text, textColour);
        editor->setPalette(palette);
    }
    editor->setGeometry(frame.toAlignedRect());
    // A typed character replaces the cell's text: the editor is given only
    // the text it shows (each setText lays the text out again).
    editor->setText(initialText ? *initialText : opening);
    // This is the cell's own text even when a typed character replaced it. Typing x over abc
    // therefore differs from the opening text and is committed by endEditing.
    editorOpeningText_ = opening;
    cellEditor_ = editor;
    editingCell_ = cell;
    if (initialText) {
        editor->setCursorPosition(static_cast<int>(initialText->size()));
    } else if (clickX) {
        // Lays the text out in the cell font to find the character nearest the click. The click is
        // in content coordinates, so the text's start, 8 units into the cell, is subtracted; a
        // click left of it gives position 0.
        QTextLayout layout(opening, cellFont_);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        int index = static_cast<int>(opening.size());
        if (line.isValid())
            index = line.xToCursor(std::max(*clickX - (rect.x() + 8), 0.0),
                                   QTextLine::CursorBetweenCharacters);
        editor->setCursorPosition(std::clamp(index, 0, static_cast<int>(opening.size())));
    } else {
        // Opened without a click or a typed character, the editor selects everything, so typing
        // replaces the text.
        editor->selectAll();
    }
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    redrawOnlyRows_ = ClosedRange{*display, *display};
    redraw();
    redrawOnlyRows_.reset();
}

// Created on first use and then kept for every later edit. As a child of the viewport it is
// positioned in viewport coordinates and deleted along with it, and the event filter sends its
// keys and focus changes to the grid.
QLineEdit* CSVGridView::inlineEditor() {
    if (inlineEditor_) return inlineEditor_;
    auto* editor = new QLineEdit(viewport());
    editor->hide();
    editor->setFrame(false);
    editor->setTextMargins(0, 0, 0, 0);
    editor->setContentsMargins(0, 0, 0, 0);
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    editor->setPalette(palette);
    editor->setAttribute(Qt::WA_MacShowFocusRect, false);
    editor->installEventFilter(this);
    inlineEditor_ = editor;
    return editor;
}

// Closes the editor and returns the cell that was edited, or nothing if none was open, so it can
// be called at any time. onCellEdit runs last, when the editing state is already cleared.
std::optional<GridCell> CSVGridView::endEditing(bool commit) {
    if (!editingCell_ || !cellEditor_) return std::nullopt;
    const GridCell cell = *editingCell_;
    QLineEdit* editor = cellEditor_;
    // Cleared before the focus moves: setFocus makes the editor lose focus at once, and
    // eventFilter would otherwise call endEditing a second time from within this one.
    editingCell_.reset();
    cellEditor_ = nullptr;
    const QString text = editor->text();
    // The grid takes the focus before the editor hides, so that hiding it
    // passes the focus nowhere else; the editor stays for the next edit.
    setFocus(Qt::OtherFocusReason);
    editor->hide();
    // The cell's text comes back: its row changes.
    redrawOnlyRows_ = displayRowForRecord(cell.row).transform([](int64_t d) {
        return ClosedRange{d, d};
    });
    redraw();
    redrawOnlyRows_.reset();
    // Only a changed text is committed: writing back what was opened would
    // turn invalid UTF-8 of the file into U+FFFD unasked.
    if (commit && text != editorOpeningText_ && onCellEdit)
        onCellEdit(cell.row, cell.col, text.toStdString());
    return cell;
}

bool CSVGridView::eventFilter(QObject* watched, QEvent* event) {
    // Events count only while an edit is open; the hidden editor between edits isn't cellEditor_
    // and gets the default handling.
    if (watched == cellEditor_ && cellEditor_) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            return editorKey(key);
        }
        if (event->type() == QEvent::FocusOut) {
            auto* focus = static_cast<QFocusEvent*>(event);
            // Losing focus commits the edit, except to a popup such as the editor's context menu,
            // after which editing goes on.
            if (focus->reason() != Qt::PopupFocusReason) endEditing(true);
            // The editor still has to see the event itself, or it would keep acting as if it had
            // the focus.
            return false;
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Inspector

void CSVGridView::showCellInspector(int64_t record, int64_t column) {
    const auto text = cellTextForEditing(record, column);
    if (!text) return;
    if (inspector_) {
        inspector_->close();
        inspector_->deleteLater();
        inspector_ = nullptr;
    }
    // A Qt popup closes by itself on a press outside it, and the attribute below then deletes it.
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QPlainTextEdit(popup);
    view->setReadOnly(true);
    view->setFrameShape(QFrame::NoFrame);
    QFont font = render::fixedPitchFont();
    font.setPixelSize(12);
    view->setFont(font);
    view->document()->setDocumentMargin(8);
    view->setPlainText(QString::fromStdString(*text));
    layout->addWidget(view);
    popup->resize(420, 260);
    const int64_t d = displayRowForRecord(record).value_or(record);
    const QRectF cell = cellRectFor(d, column);
    // Content coordinates become viewport coordinates by subtracting the origin and then screen
    // coordinates, which puts the popup at the cell's lower left corner.
    const QPoint below = viewport()->mapToGlobal(
        QPoint(static_cast<int>(cell.x() - originX_), static_cast<int>(cell.bottom() - originY_)));
    popup->move(below);
    inspector_ = popup;
    popup->show();
}

// ---------------------------------------------------------------------------
// Accessibility

QString CSVGridView::accessibilityLabel() const {
    if (!recordIndex) return QStringLiteral("CSV grid");
    const auto stats = recordIndex->stats();
    return QStringLiteral("CSV grid, %1 rows, %2 columns")
        .arg(stats.rowCount)
        .arg(stats.expectedColumns);
}

QString CSVGridView::accessibilityValue() const {
    if (!selectedCell_) return QStringLiteral("No cell selected. Use arrow keys to select a cell.");
    // The row is a record number, so what is read out doesn't depend on which display row shows
    // the record.
    const auto [r, c] = *selectedCell_;
    QString text;
    if (const auto row = rows_->cells(r); row && c < row->size()) text = (*row)[c];
    QString column = QStringLiteral("column %1").arg(c + 1);
    // The name from the header replaces the number when there is one; otherwise the third column
    // is read as "column 3". The header's own cells always use the number.
    if (hasHeaderRow && r != 0) {
        if (const auto header = rows_->cells(0);
            header && c < header->size() && !(*header)[c].isEmpty())
            column = (*header)[c];
    }
    QString rowLabel;
    // With a header, record 0 is "Header" and record 5 is "Row 5", as data rows count from 1.
    // Without one, record 5 is "Row 6".
    if (hasHeaderRow && r == 0)
        rowLabel = QStringLiteral("Header");
    else if (hasHeaderRow)
        rowLabel = QStringLiteral("Row %1").arg(r);
    else
        rowLabel = QStringLiteral("Row %1").arg(r + 1);
    // Gives, for example, "Row 5, city: Oslo", and says "empty" for a blank cell or one its record
    // doesn't have.
    return rowLabel + QStringLiteral(", ") + column + QStringLiteral(": ") +
           (text.isEmpty() ? QStringLiteral("empty") : text);
}

}  // namespace tavrin::csvui
