#include "csvui/CSVGridRows.h"

#include <QByteArrayList>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "render/ui/QtConversions.h"

namespace tavrin::csvui {

namespace {

// A field's text, its quotes taken off, as a cell decodes it.
QString fieldText(csv::ByteSpan field, bool quoted) {
    const std::string text = csv::CSVField::text(field, quoted);
    return render::toQString(text);
}

// Cells are one line: CR LF, then LF, then CR become "↵".
void replaceLineBreaks(QString& text) {
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) return;
    const QString arrow(QChar(0x21B5));
    text.replace(QStringLiteral("\r\n"), arrow);
    text.replace(QLatin1Char('\n'), arrow);
    text.replace(QLatin1Char('\r'), arrow);
}

// Whether an OpenType layout table (GSUB or GPOS) turns on, for Latin,
// Greek or Cyrillic text or text of no script, a feature that shaping applies by default and that
// can replace or move the glyphs of plain letters (ligatures, contextual
// forms, kerning). A table that cannot be read counts as doing so.
bool changesPlainLatin(const QByteArray& table) {
    const auto* data = reinterpret_cast<const uint8_t*>(table.constData());
    const auto size = static_cast<size_t>(table.size());
    bool ok = true;
    const auto u16 = [&](size_t at) -> size_t {
        if (at + 2 > size) {
            ok = false;
            return 0;
        }
        return (size_t(data[at]) << 8) | data[at + 1];
    };
    const auto tagAt = [&](size_t at) {
        return at + 4 <= size ? QByteArray(table.constData() + at, 4) : QByteArray();
    };
    static const QByteArrayList kChanging = {"kern", "liga", "clig", "calt", "rlig", "rclt",
                                             "curs", "dist", "rvrn", "ltra", "ltrm"};
    const size_t scripts = u16(4);
    const size_t features = u16(6);
    const size_t featureCount = u16(features);
    const size_t scriptCount = u16(scripts);
    if (!ok) return true;
    for (size_t s = 0; s < scriptCount; ++s) {
        const size_t record = scripts + 2 + 6 * s;
        const QByteArray script = tagAt(record);
        if (script != "latn" && script != "grek" && script != "cyrl" && script != "DFLT" &&
            script != "dflt")
            continue;
        const size_t at = scripts + u16(record + 4);
        const size_t defaults = u16(at);
        if (!ok) return true;
        if (defaults == 0) continue;
        const size_t langSys = at + defaults;
        const size_t required = u16(langSys + 2);
        const size_t count = u16(langSys + 4);
        std::vector<size_t> indices;
        if (required != 0xFFFF) indices.push_back(required);
        for (size_t i = 0; i < count; ++i) indices.push_back(u16(langSys + 6 + 2 * i));
        for (const size_t index : indices) {
            if (!ok || index >= featureCount) return true;
            if (kChanging.contains(tagAt(features + 2 + 6 * index))) return true;
        }
    }
    return !ok;
}

// A character that shaping maps to its own glyph and places at its advance
// when the face has no feature that changes letters: printable ASCII, and
// the letters, digits, punctuation and symbols of the Latin, Greek and
// Cyrillic blocks (no marks, spaces other than ASCII's, controls or
// characters that stand for another).
bool isPlain(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0x20 && u < 0x7F) return true;
    if (!((u >= 0xA1 && u < 0x250) || (u >= 0x370 && u < 0x500))) return false;
    switch (c.category()) {
        case QChar::Letter_Uppercase:
        case QChar::Letter_Lowercase:
        case QChar::Letter_Titlecase:
        case QChar::Letter_Other:
        case QChar::Number_DecimalDigit:
        case QChar::Number_Letter:
        case QChar::Number_Other:
        case QChar::Punctuation_Connector:
        case QChar::Punctuation_Dash:
        case QChar::Punctuation_Open:
        case QChar::Punctuation_Close:
        case QChar::Punctuation_InitialQuote:
        case QChar::Punctuation_FinalQuote:
        case QChar::Punctuation_Other:
        case QChar::Symbol_Math:
        case QChar::Symbol_Currency:
        case QChar::Symbol_Other:
            // A character whose canonical form is another one is shaped as
            // that one.
            return !(c.decompositionTag() == QChar::Canonical && c.decomposition().size() == 1);
        default:
            return false;
    }
}

// Whether shaping leaves plain text in this face as its glyphs, in order,
// at their advances: no default feature of its layout tables changes
// them, and it has no kerning or layout table of the older kinds.
bool shapesAsItsGlyphs(const QRawFont& raw) {
    if (!raw.isValid()) return false;
    for (const char* table : {"kern", "kerx", "morx", "mort"})
        if (!raw.fontTable(table).isEmpty()) return false;
    for (const char* table : {"GSUB", "GPOS"}) {
        const QByteArray layout = raw.fontTable(table);
        if (!layout.isEmpty() && changesPlainLatin(layout)) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table and its display rows

void CSVGridRows::setDocument(std::weak_ptr<document::TavrinDocument> document) {
    document_ = std::move(document);
}

void CSVGridRows::setRecordIndex(std::shared_ptr<csv::CSVRecordIndex> index) {
    recordIndex_ = std::move(index);
}

int64_t CSVGridRows::rowCount() const {
    return recordIndex_ ? recordIndex_->rowCount() : 0;
}

bool CSVGridRows::indexComplete() const {
    return recordIndex_ && recordIndex_->isComplete();
}

bool CSVGridRows::headerRecordPresent() const {
    return hasHeaderRow_ && rowCount() > 0;
}

void CSVGridRows::setVisibleRows(std::optional<std::vector<int64_t>> rows) {
    const bool bothNone = !visibleRows_ && !rows;
    visibleRows_ = std::move(rows);
    if (bothNone) return;
    grid_.clipboard().forgetPostFill();
    grid_.redraw();
    grid_.selection().clearSelection();
    grid_.rebuildColumnLayout();
}

bool CSVGridRows::showsStarterRow() const {
    return grid_.isEditable() && !visibleRows_ && recordIndex_ && recordIndex_->isComplete() &&
           recordIndex_->rowCount() == 0;
}

int64_t CSVGridRows::extraRowCount() const {
    if (!grid_.isEditable() || visibleRows_ || !indexComplete()) return 0;
    return showsStarterRow() ? 2 : 1;
}

std::optional<int64_t> CSVGridRows::addRowRecord() const {
    if (!grid_.isEditable() || visibleRows_ || !indexComplete()) return std::nullopt;
    return showsStarterRow() ? rowCount() + 1 : rowCount();
}

int64_t CSVGridRows::displayRowCount() const {
    const int64_t base = visibleRows_ ? static_cast<int64_t>(visibleRows_->size()) : rowCount();
    return base + extraRowCount();
}

std::optional<int64_t> CSVGridRows::recordForDisplayRow(int64_t displayRow) const {
    if (visibleRows_) {
        if (displayRow < 0 || displayRow >= static_cast<int64_t>(visibleRows_->size()))
            return std::nullopt;
        return (*visibleRows_)[static_cast<size_t>(displayRow)];
    }
    if (!recordIndex_ || displayRow < 0 || displayRow >= rowCount() + extraRowCount())
        return std::nullopt;
    return displayRow;
}

std::optional<int64_t> CSVGridRows::displayRowForRecord(int64_t record) const {
    if (!visibleRows_) return record;
    const auto& rows = *visibleRows_;
    const auto it = std::lower_bound(rows.begin(), rows.end(), record);
    if (it == rows.end() || *it != record) return std::nullopt;
    return static_cast<int64_t>(it - rows.begin());
}

int64_t CSVGridRows::characterCount(const QString& text, int64_t cap) {
    // Plain Latin text (no combining marks, no surrogates) counts one
    // character per code unit; anything else goes through grapheme breaks.
    bool simple = true;
    for (const QChar ch : text) {
        if (ch.unicode() >= 0x0300) {
            simple = false;
            break;
        }
    }
    if (simple) {
        int64_t n = text.size() - text.count(QStringLiteral("\r\n"));
        return std::min(n, cap);
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int64_t n = 0;
    while (finder.toNextBoundary() != -1) {
        if (++n >= cap) return cap;
    }
    return n;
}

int64_t CSVGridRows::fieldCharacterCount(csv::ByteSpan field, bool quoted, int64_t cap) {
    if (field.size() > static_cast<size_t>(kMaxFieldBytes)) field = field.first(kMaxFieldBytes);
    const bool ascii = std::all_of(field.begin(), field.end(), [](uint8_t b) { return b < 0x80; });
    if (!ascii) {
        QString cell = fieldText(field, quoted);
        replaceLineBreaks(cell);
        // A cell cut at kMaxCellCharacters counts more than any cap anyway.
        return characterCount(cell, cap);
    }
    // The text is the bytes without the enclosing quotes, a doubled quote
    // undoubled; every character is one, a CR LF pair one "↵".
    csv::ByteSpan b = field;
    if (quoted) {
        if (!b.empty() && b.front() == csv::kQuote) b = b.subspan(1);
        if (!b.empty() && b.back() == csv::kQuote) b = b.first(b.size() - 1);
    }
    auto n = static_cast<int64_t>(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
        if (quoted && b[i] == csv::kQuote && i + 1 < b.size() && b[i + 1] == csv::kQuote) {
            --n;
            ++i;
        } else if (b[i] == csv::kCR && i + 1 < b.size() && b[i + 1] == csv::kLF) {
            --n;
            ++i;
        }
    }
    return std::min(n, cap);
}

std::optional<std::vector<uint8_t>> CSVGridRows::recordBytes(int64_t record, bool* cut) {
    if (!recordIndex_) return std::nullopt;
    const auto doc = document_.lock();
    if (!doc || doc->isTornDown()) return std::nullopt;
    const auto range = recordIndex_->byteRange(record);
    if (!range) return std::nullopt;
    // A record can be the rest of a file after an unterminated quote: only a
    // bounded prefix of it is ever read here.
    const int64_t end = std::min(range->end, range->start + kRecordPrefixBytes);
    if (cut) *cut = end < range->end;
    const auto snapshot = doc->snapshot();
    std::vector<uint8_t> bytes;
    snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(end), bytes);
    ++recordReads_;
    return bytes;
}

std::optional<QStringList> CSVGridRows::cells(int64_t record) {
    if (const auto it = rowCache_.find(record); it != rowCache_.end()) return it->second.cells;
    bool cut = false;
    const auto bytes = recordBytes(record, &cut);
    if (!bytes) return std::nullopt;
    const uint8_t delimiter = recordIndex_->delimiter().byte;
    std::vector<csv::CSVField> fields;
    csv::CSVField::splitInto(*bytes, delimiter, fields, kMaxDisplayFields);
    QStringList list;
    list.reserve(static_cast<qsizetype>(std::min<size_t>(fields.size(), kMaxDisplayFields)));
    const csv::ByteSpan record_(*bytes);
    for (size_t i = 0; i < fields.size() && i < static_cast<size_t>(kMaxDisplayFields); ++i) {
        csv::ByteSpan fb = fields[i].bytes(record_);
        // 1,000 characters never need more than a few bytes each; a longer
        // field is decoded only as far as the cut can reach.
        if (fb.size() > static_cast<size_t>(kMaxFieldBytes)) fb = fb.first(kMaxFieldBytes);
        QString cell = fieldText(fb, fields[i].quoted);
        if (cell.size() > kMaxCellCharacters &&
            characterCount(cell, kMaxCellCharacters + 1) > kMaxCellCharacters) {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, cell);
            for (int64_t n = 0; n < kMaxCellCharacters; ++n) finder.toNextBoundary();
            cell = cell.left(finder.position()) + QChar(0x2026);
        }
        replaceLineBreaks(cell);
        list.push_back(std::move(cell));
    }
    // The record goes on past what was read: the field that runs into the
    // limit is cut there (unless the cells shown end before it).
    int64_t cutColumn = -1;
    if (cut && !fields.empty() &&
        fields.back().offset + fields.back().length == static_cast<int64_t>(bytes->size()) &&
        fields.size() <= static_cast<size_t>(kMaxDisplayFields)) {
        cutColumn = static_cast<int64_t>(fields.size()) - 1;
        QString& last = list.back();
        if (!last.endsWith(QChar(0x2026))) last += QChar(0x2026);
    }
    rowCache_[record] = CachedRow{list, cutColumn, {}, {}, {-1, -1}};
    rowCacheOrder_.push_back(record);
    while (rowCacheOrder_.size() > kRowCacheLimit) {
        rowCache_.erase(rowCacheOrder_.front());
        rowCacheOrder_.erase(rowCacheOrder_.begin());
    }
    return list;
}

std::optional<std::vector<std::string>> CSVGridRows::fullCells(int64_t record) {
    if (!recordIndex_) return std::nullopt;
    const auto doc = document_.lock();
    if (!doc || doc->isTornDown()) return std::nullopt;
    const auto range = recordIndex_->byteRange(record);
    if (!range) return std::nullopt;
    const auto snapshot = doc->snapshot();
    std::vector<uint8_t> bytes;
    snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(range->end), bytes);
    const auto fields = csv::CSVField::split(bytes, recordIndex_->delimiter().byte);
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.textIn(bytes));
    return out;
}

void CSVGridRows::refreshMalformedRows() {
    if (!recordIndex_) return;
    // The list is copied only when it changed: the version moves with every
    // change (rows renumbered by an edit included, at the same count) and
    // with every other index, which while the index builds is every batch
    // of a file with malformed rows, so the copy is a plain array's.
    const uint64_t version = recordIndex_->malformedRowsVersion();
    if (version == malformedRowsVersion_) return;
    malformedRows_ = recordIndex_->stats().malformedRows;
    malformedRowsVersion_ = version;
}

std::optional<int64_t> CSVGridRows::cutColumn(int64_t record) {
    if (!cells(record)) return std::nullopt;
    const int64_t column = rowCache_.at(record).cutColumn;
    return column >= 0 ? std::optional(column) : std::nullopt;
}

std::string CSVGridRows::cutCellNotice(int64_t rowNumber) {
    return "Row " + platform::formatGroupedInteger(rowNumber) +
           " is not shown in full \u2014 the grid reads only the first " +
           platform::formatByteCount(kRecordPrefixBytes) + " of a row";
}

const QStringList* CSVGridRows::cachedCells(int64_t record) const {
    const auto it = rowCache_.find(record);
    return it == rowCache_.end() ? nullptr : &it->second.cells;
}

void CSVGridRows::clear() {
    rowCache_.clear();
    rowCacheOrder_.clear();
}

void CSVGridRows::forgetRows() {
    clear();
    grid_.markLayoutUnmeasured();
}

CSVGridRows::DrawnText CSVGridRows::layOutText(const QString& text, const QFont& font,
                                               const QRawFont& raw) {
    DrawnText drawn;
    const bool plain = raw.isValid() && std::all_of(text.begin(), text.end(), isPlain);
    if (plain) {
        drawn.glyphs = raw.glyphIndexesForString(text);
        if (drawn.glyphs.size() == text.size() &&
            std::none_of(drawn.glyphs.begin(), drawn.glyphs.end(),
                         [](quint32 g) { return g == 0; })) {
            // As shaping places them: advances added from the left end of
            // the baseline. The size is the line's as a static text has it:
            // its advance, and its height with a positive leading, rounded
            // up to whole pixels.
            const QList<QPointF> advances = raw.advancesForGlyphIndexes(drawn.glyphs);
            const double ascent = raw.ascent();
            drawn.positions.reserve(text.size());
            double x = 0;
            for (qsizetype i = 0; i < text.size(); ++i) {
                drawn.positions.push_back(QPointF(x, ascent));
                x += advances[i].x();
            }
            drawn.size =
                QSizeF(x, std::ceil(ascent + raw.descent() + std::max(0.0, raw.leading())));
            drawn.font = raw;
            return drawn;
        }
        drawn.glyphs.clear();
    }
    drawn.shaped = std::make_unique<QStaticText>(text);
    drawn.shaped->setTextFormat(Qt::PlainText);
    drawn.shaped->prepare(QTransform(), font);
    drawn.size = drawn.shaped->size();
    // CJK and other scripts come from fallback fonts, often taller than the
    // cell font: drawn from the corner, such a cell would sit a few pixels
    // below its neighbours.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(1e9);
    layout.endLayout();
    if (line.isValid()) drawn.shapedShift = QFontMetricsF(font).ascent() - line.ascent();
    return drawn;
}

QRawFont CSVGridRows::plainFace(const QFont& font) {
    QRawFont raw = QRawFont::fromFont(font);
    return shapesAsItsGlyphs(raw) ? raw : QRawFont();
}

const QRawFont& CSVGridRows::rawFontFor(const QFont& font) {
    for (const auto& [source, raw] : rawFonts_)
        if (source == font) return raw;
    constexpr size_t kKept = 6;
    if (rawFonts_.size() >= kKept) rawFonts_.erase(rawFonts_.begin());
    rawFonts_.emplace_back(font, shapesAllText_ ? QRawFont() : plainFace(font));
    return rawFonts_.back().second;
}

void CSVGridRows::setShapesAllText(bool all) {
    if (all == shapesAllText_) return;
    shapesAllText_ = all;
    rawFonts_.clear();
    for (auto& [record, row] : rowCache_) {
        row.drawnCells.clear();
        row.drawnNumber[0] = {};
        row.drawnNumber[1] = {};
        row.drawnNumberValue[0] = row.drawnNumberValue[1] = -1;
    }
    grid_.viewport()->update();
}

const CSVGridRows::DrawnText* CSVGridRows::drawnCell(int64_t record, int64_t column) {
    const auto it = rowCache_.find(record);
    if (it == rowCache_.end() || column < 0 || column >= it->second.cells.size()) return nullptr;
    CachedRow& row = it->second;
    const QString& text = row.cells[static_cast<qsizetype>(column)];
    if (text.isEmpty()) return nullptr;
    if (row.drawnCells.size() < static_cast<size_t>(row.cells.size()))
        row.drawnCells.resize(static_cast<size_t>(row.cells.size()));
    DrawnText& drawn = row.drawnCells[static_cast<size_t>(column)];
    if (drawn.glyphs.isEmpty() && !drawn.shaped)
        drawn = layOutText(text, grid_.cellFont(), rawFontFor(grid_.cellFont()));
    return &drawn;
}

const CSVGridRows::DrawnText* CSVGridRows::drawnRowNumber(int64_t record, int64_t number,
                                                          bool lit) {
    const auto it = rowCache_.find(record);
    if (it == rowCache_.end()) return nullptr;
    CachedRow& row = it->second;
    const int variant = lit ? 1 : 0;
    if (row.drawnNumberValue[variant] != number) {
        const QFont& font = grid_.gutterFont(lit);
        row.drawnNumber[variant] = layOutText(QString::number(number), font, rawFontFor(font));
        row.drawnNumberValue[variant] = number;
    }
    return &row.drawnNumber[variant];
}

QString CSVGridRows::cellDisplayText(const QString& text, const QFontMetricsF& metrics,
                                     double width) {
    const double room = std::max(0.0, width - kCellTextLeading - kCellTextTrailing);
    return metrics.horizontalAdvance(text) <= room ? text
                                                   : metrics.elidedText(text, Qt::ElideRight, room);
}

std::vector<CSVGridRows::ShownCell> CSVGridRows::shownCells() {
    std::vector<ShownCell> shown;
    if (grid_.columnWidths().empty()) return shown;
    const QRectF visible = grid_.visibleRect();
    const double h = std::max(grid_.rowHeight(), 1.0);
    const int64_t rows = displayRowCount();
    const auto first = static_cast<int64_t>(std::max(0.0, (visible.top() - grid_.topInset()) / h));
    const auto last = static_cast<int64_t>((visible.bottom() - grid_.topInset()) / h);
    const QFontMetricsF cellMetrics(grid_.cellFont());
    const QFontMetricsF headerMetrics(grid_.headerFont());
    for (int64_t d = first; d <= last && d < rows; ++d) {
        const auto record = recordForDisplayRow(d);
        if (!record) continue;
        const auto rowCells = cells(*record);
        if (!rowCells) continue;
        const bool header = *record == 0 && headerRecordPresent();
        const int64_t cut = rowCache_.at(*record).cutColumn;
        for (int64_t c = 0; c < grid_.columnCount(); ++c) {
            const double width = grid_.columnWidths()[static_cast<size_t>(c)];
            const double x = grid_.gutterWidth() + grid_.colX(c);
            if (width <= 0 || x + width < visible.left() || x > visible.right()) continue;
            if (c >= rowCells->size()) {
                if (cut >= 0)
                    shown.push_back({*record, c, QString(), QString(QChar(0x2026)), true});
                continue;
            }
            const QString& text = (*rowCells)[c];
            if (text.isEmpty()) continue;
            shown.push_back(
                {*record, c, text,
                 header ? headerDisplayText(c) : cellDisplayText(text, cellMetrics, width)});
        }
    }
    return shown;
}

QString CSVGridRows::headerDisplayText(int64_t column) {
    if (!headerRecordPresent() || column < 0 || column >= grid_.columnCount()) return {};
    const auto header = cells(0);
    if (!header || column >= header->size()) return {};
    const double room = grid_.columnWidths()[static_cast<size_t>(column)] - kHeaderTextInsets;
    return QFontMetricsF(grid_.headerFont())
        .elidedText((*header)[column], Qt::ElideRight, std::max(0.0, room));
}

}  // namespace tavrin::csvui
