#pragma once
// The grid's rows: the table they come from (the document, its record index,
// the header row), which of its records the view shows and in what display
// rows (a row filter's, the add row and the starter row of an empty table);
// a record's cells decoded for display through a cache of the last 300
// records read (each read bounded), every field decoded in full for copies
// and fills, the text of cached cells and row numbers laid out once for
// drawing, the index's malformed rows, and what the view shows of its cells
// and header names.

#include <QFont>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QSizeF>
#include <QStaticText>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "csv/CSVField.h"

class QFontMetricsF;

namespace tavrin::csv {
class CSVRecordIndex;
}
namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::csvui {

class CSVGridView;

class CSVGridRows {
public:
    explicit CSVGridRows(CSVGridView& grid) : grid_(grid) {}
    CSVGridRows(const CSVGridRows&) = delete;
    CSVGridRows& operator=(const CSVGridRows&) = delete;

    // Reading limits: a record is read at most this far for display and
    // editing, at most this many of its fields shown, a field decoded at
    // most this far and a cell cut to this many characters; this many
    // decoded records are kept.
    static constexpr int64_t kRecordPrefixBytes = 4 * 1024 * 1024;
    static constexpr int64_t kMaxDisplayFields = 512;
    static constexpr int64_t kMaxFieldBytes = 102'400;
    static constexpr int64_t kMaxCellCharacters = 1000;
    static constexpr size_t kRowCacheLimit = 300;
    // A cell's text starts this far into its column and is cut this far
    // before its right edge; a header name also needs the sort glyph's
    // room: 8 before, the glyph's 20 and 4 after.
    static constexpr double kCellTextLeading = 8;
    static constexpr double kCellTextTrailing = 4;
    static constexpr double kHeaderTextInsets = 32;
    // Measuring a column reads at most this many characters of a cell.
    static constexpr int64_t kMeasuredCharacters = 60;

    // ---- The table ----
    // The document the records are read from and its record index (the
    // window sets both; the view lays itself out again when told:
    // CSVGridView::invalidateRows, replaceRecordIndex).
    void setDocument(std::weak_ptr<document::TavrinDocument> document);
    const std::weak_ptr<document::TavrinDocument>& document() const { return document_; }
    void setRecordIndex(std::shared_ptr<csv::CSVRecordIndex> index);
    const std::shared_ptr<csv::CSVRecordIndex>& recordIndex() const { return recordIndex_; }
    // Whether the first record is the table's header row (the view is
    // measured again when it changes: CSVGridView::markLayoutUnmeasured).
    bool hasHeaderRow() const { return hasHeaderRow_; }
    void setHasHeaderRow(bool header) { hasHeaderRow_ = header; }
    // The records the index holds (read under its lock), whether it is
    // complete, and whether the first of them is a header row.
    int64_t rowCount() const;
    bool indexComplete() const;
    bool headerRecordPresent() const;
    // The number the gutter shows for a record.
    int64_t rowNumber(int64_t record) const { return hasHeaderRow_ ? record : record + 1; }

    // ---- Display rows ----
    // A row filter's records (ascending), or none: every record shows.
    // Setting it clears the selection and lays the view out again.
    const std::optional<std::vector<int64_t>>& visibleRows() const { return visibleRows_; }
    void setVisibleRows(std::optional<std::vector<int64_t>> rows);
    // An editable table shows, once indexed and unfiltered, an add row
    // below its records, and an empty one a starter row above it.
    bool showsStarterRow() const;
    int64_t extraRowCount() const;
    std::optional<int64_t> addRowRecord() const;
    int64_t displayRowCount() const;
    std::optional<int64_t> recordForDisplayRow(int64_t displayRow) const;
    std::optional<int64_t> displayRowForRecord(int64_t record) const;

    // ---- Decoded rows ----
    // Display texts of a record's cells (at most 512, each cut to 1,000
    // characters, line breaks shown as "↵"), through the 300-record cache.
    std::optional<QStringList> cells(int64_t record);
    // Every field decoded, uncapped and uncached (copy and fill).
    std::optional<std::vector<std::string>> fullCells(int64_t record);
    // The bounded bytes of a record (its first kRecordPrefixBytes).
    std::optional<std::vector<uint8_t>> recordBytes(int64_t record, bool* cut = nullptr);
    // A record longer than the grid reads (kRecordPrefixBytes): the column
    // whose value the limit cuts. That cell shows the start of its value,
    // ending in "…"; the cells after it are not read and show a grey "…".
    // None for a record read whole, one not readable, or one cut past the
    // cells the grid shows.
    std::optional<int64_t> cutColumn(int64_t record);
    // Whether a cell is not shown in full because its record is cut (the cut
    // cell and every cell after it).
    bool isCutCell(int64_t record, int64_t column) {
        const auto cut = cutColumn(record);
        return cut && column >= *cut;
    }
    // What the grid says of a cut cell (status bar and tooltip).
    static std::string cutCellNotice(int64_t rowNumber);
    // A cached record's cells, or null (measuring reads them without
    // reading the record again).
    const QStringList* cachedCells(int64_t record) const;
    size_t cachedRecordCount() const { return rowCache_.size(); }
    bool isCached(int64_t record) const { return rowCache_.count(record) != 0; }
    // Records read from the file since creation (for tests and benchmarks).
    int64_t recordReads() const { return recordReads_; }
    // Empties the row cache.
    void clear();
    // Empties the row cache and marks the view's layout unmeasured (after an
    // edit).
    void forgetRows();

    // ---- Malformed rows ----
    void refreshMalformedRows();
    // The index's malformed rows (its capped list), in ascending order.
    const std::vector<int64_t>& malformedRows() const { return malformedRows_; }
    bool isMalformedRow(int64_t record) const {
        return std::binary_search(malformedRows_.begin(), malformedRows_.end(), record);
    }

    // ---- Text laid out for drawing ----
    // A text laid out for drawing, from its top left corner. Plain text
    // (printable ASCII, and the letters, digits, punctuation and symbols of
    // the Latin, Greek and Cyrillic blocks) that the font's first face maps
    // is laid out from that face alone, when shaping does not change its
    // glyphs: its glyphs and their positions, drawn as a glyph run, as
    // shaping places them. Any other text is shaped in full (`shaped`).
    struct DrawnText {
        QRawFont font;
        QList<quint32> glyphs;
        QList<QPointF> positions;  // pen positions from the top left corner
        QSizeF size;               // the line's advance and height
        std::unique_ptr<QStaticText> shaped;
        // Down from the top left corner to where `shaped` goes, so that its
        // baseline is the font's whatever fallback fonts it took (a static
        // text's baseline is at its tallest font's ascent).
        double shapedShift = 0;
    };
    static DrawnText layOutText(const QString& text, const QFont& font, const QRawFont& raw);
    // The first face of a font, for layOutText(); none (invalid) when shaping
    // can change the glyphs of plain text in it (kerning, ligatures).
    static QRawFont plainFace(const QFont& font);
    // A cached row's cell and row number laid out for drawing: the layout is
    // made once per cached row, so a frame only draws glyphs. Null when the
    // record is not in the row cache or the cell is empty or out of range.
    const DrawnText* drawnCell(int64_t record, int64_t column);
    const DrawnText* drawnRowNumber(int64_t record, int64_t number, bool lit);
    // Lays out every cell and row number in full, as text the raw font
    // cannot lay out is (tests compare the two ways' pixels).
    void setShapesAllText(bool all);

    // ---- What the view shows ----
    // A cell's text as drawn in a column of `width`: whole when it fits,
    // else cut with "…".
    static QString cellDisplayText(const QString& text, const QFontMetricsF& metrics, double width);
    // The cells of the rows and columns in view (the header row included)
    // with their text and the text drawn.
    struct ShownCell {
        int64_t record = 0;
        int64_t column = 0;
        QString text;
        QString shown;
        // A cell past its record's read limit: not read, shown as a grey "…".
        bool notRead = false;
    };
    std::vector<ShownCell> shownCells();
    // A header name as drawn: elided with "…" when its column is too narrow.
    QString headerDisplayText(int64_t column);

    // ---- Counting characters ----
    // User-perceived characters of a text, counted up to `cap`.
    static int64_t characterCount(const QString& text, int64_t cap = INT64_MAX);
    // The characters the cell of a field's bytes shows (as cells() decodes
    // it), counted as characterCount() counts them up to `cap` (at most
    // kMaxCellCharacters). Plain ASCII is counted on the bytes, without
    // decoding.
    static int64_t fieldCharacterCount(csv::ByteSpan field, bool quoted, int64_t cap);

private:
    struct CachedRow {
        QStringList cells;
        // The column the record's read limit cuts (-1: read whole).
        int64_t cutColumn = -1;
        // Made when first drawn (a row read to be measured or copied draws
        // nothing); a cell not laid out yet has neither glyphs nor `shaped`.
        std::vector<DrawnText> drawnCells;
        DrawnText drawnNumber[2];  // plain, highlighted
        int64_t drawnNumberValue[2] = {-1, -1};
    };
    // The first faces of the fonts text is laid out in (a few: zoom changes
    // the fonts); an invalid one for a face whose shaping changes glyphs.
    const QRawFont& rawFontFor(const QFont& font);

    CSVGridView& grid_;
    std::weak_ptr<document::TavrinDocument> document_;
    std::shared_ptr<csv::CSVRecordIndex> recordIndex_;
    bool hasHeaderRow_ = true;
    std::optional<std::vector<int64_t>> visibleRows_;
    std::map<int64_t, CachedRow> rowCache_;
    std::vector<int64_t> rowCacheOrder_;
    std::vector<std::pair<QFont, QRawFont>> rawFonts_;
    bool shapesAllText_ = false;
    std::vector<int64_t> malformedRows_;
    uint64_t malformedRowsVersion_ = 0;
    int64_t recordReads_ = 0;
};

}  // namespace tavrin::csvui
