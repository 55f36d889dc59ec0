/*
 * Opens real temporary files as documents, attaches a text interaction to each and gives it a pane
 * whose layout is plain arithmetic, so a test can work out expected offsets and points by hand.
 * Opening waits for the line index to finish; attaching then installs a new geometry, alert
 * recorder and history recorder, and the fixture's pointers name that latest set. Tests steer the
 * layout through the geometry's public fields. Rows are rebuilt from the document's current
 * snapshot on each query, so edits and changed fields show at once. A document has to be open, and
 * an interaction attached, before lines are folded or filtered.
 */
#pragma once
// Text interactions on real documents opened from real files, with a
// monospace pane geometry: every byte is one digit wide (10 points), rows are
// 20 points high, the gutter is 40 points wide, and wrapping (when on) cuts
// each line's text into rows of a fixed number of bytes.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FixedMemory.h"
#include "TestSupport.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "search/FilterProjection.h"
#include "storage/TextEnd.h"

namespace tavrin::editor::testing {

inline constexpr double kDigit = 10;
inline constexpr double kRow = 20;
inline constexpr double kGutter = 40;
// The x of column 0: the text starts after the gutter plus the interaction's own inset, so a
// column c sits at kTextLeft + c * kDigit.
inline constexpr double kTextLeft = kGutter + TextInteraction::kTextInset;

// Hides a set of lines (folds in tests).
class HiddenLines final : public storage::LineProjection {
public:
    // The line count is a function, not a number, so edits that add or remove lines are seen by an
    // existing projection.
    HiddenLines(std::set<int64_t> hidden, std::function<int64_t()> lineCount)
        : hidden_(std::move(hidden)), lineCount_(std::move(lineCount)) {}
    int64_t visibleLineCount() const override {
        // Subtracts the size of the whole set, so each hidden number has to be an existing line;
        // one past the end would make the count too small.
        return lineCount_() - static_cast<int64_t>(hidden_.size());
    }
    bool isVisible(int64_t line) const override {
        return line >= 0 && line < lineCount_() && !hidden_.contains(line);
    }
    std::optional<int64_t> visibleRow(int64_t forLine) const override {
        if (!isVisible(forLine)) return std::nullopt;
        int64_t row = 0;
        for (int64_t l = 0; l < forLine; ++l) row += isVisible(l) ? 1 : 0;
        return row;
    }
    std::optional<int64_t> line(int64_t forVisibleRow) const override {
        int64_t row = 0;
        for (int64_t l = 0; l < lineCount_(); ++l) {
            if (!isVisible(l)) continue;
            // Compares before counting the line, so the first visible line is row 0. A negative
            // row matches nothing and falls through to nullopt.
            if (row++ == forVisibleRow) return l;
        }
        return std::nullopt;
    }
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const override {
        // A negative start is raised to 0, and a start past the last line finds nothing.
        for (int64_t l = std::max<int64_t>(atOrAfter, 0); l < lineCount_(); ++l)
            if (isVisible(l)) return l;
        return std::nullopt;
    }
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const override {
        // A start past the end is lowered to the last line, so callers may pass the line count
        // itself.
        for (int64_t l = std::min(atOrBefore, lineCount_() - 1); l >= 0; --l)
            if (isVisible(l)) return l;
        return std::nullopt;
    }

private:
    std::set<int64_t> hidden_;
    std::function<int64_t()> lineCount_;
};

class MonospaceLine final : public LineGeometry {
public:
    explicit MonospaceLine(uint64_t length) : length_(length) {}
    uint64_t byteOffset(double atX) const override {
        // Rounds to the nearest gap between characters: x 14 gives byte 1 and x 15 gives byte 2.
        // Points left of the text count as 0, and the next line stops those beyond it at the
        // line's end.
        const double column = std::round(std::max(0.0, atX) / kDigit);
        return std::min(length_, static_cast<uint64_t>(column));
    }
    double xForByte(uint64_t byteOffset) const override {
        return kDigit * static_cast<double>(std::min(byteOffset, length_));
    }

private:
    uint64_t length_;
};

// Wraps one line's content; offsets in and out are relative to the line's start. The column count
// must not be 0, since it is a divisor; wrapLayout() builds this only while wrapping is on.
class MonospaceWrappedLine final : public WrappedLineGeometry {
public:
    MonospaceWrappedLine(uint64_t length, uint64_t columns) : length_(length), columns_(columns) {}
    size_t rowCount() const override {
        // Division rounded up: 10 bytes in 4 columns make 3 rows. An empty line still takes one
        // row, or the caret would have nowhere to stand.
        return std::max<size_t>(1, static_cast<size_t>((length_ + columns_ - 1) / columns_));
    }
    storage::ByteRange rowBytes(size_t row) const override {
        const uint64_t start = row * columns_;
        // The last row ends with the content, not at the full width: 10 bytes in 4 columns give
        // 0..4, 4..8 and 8..10.
        const uint64_t end = row + 1 == rowCount() ? length_ : start + columns_;
        return {start, end};
    }
    size_t rowIndex(uint64_t forByteOffset) const override {
        // An offset on a wrap edge belongs to the row that starts there: 4 in 4 columns is row 1.
        // The minimum covers the end of a line that fills its last row: 8 of 8 bytes would
        // otherwise be row 2 of rows 0 and 1.
        return std::min<size_t>(static_cast<size_t>(forByteOffset / columns_), rowCount() - 1);
    }
    uint64_t byteOffset(size_t inRow, double atX) const override {
        const auto bytes = rowBytes(inRow);
        const double column = std::round(std::max(0.0, atX) / kDigit);
        // Stops at the row's end, so a point far to the right never reaches into the following
        // row's text.
        return bytes.lower + std::min(bytes.count(), static_cast<uint64_t>(column));
    }
    double xPosition(uint64_t forByteOffset, size_t inRow) const override {
        const auto bytes = rowBytes(inRow);
        // The row is passed in because a wrap edge has two positions: with 4 columns, byte 4 is at
        // x 40 on row 0 and x 0 on row 1. Offsets outside the row go to its nearer end.
        const uint64_t b = std::clamp(forByteOffset, bytes.lower, bytes.upper);
        return kDigit * static_cast<double>(b - bytes.lower);
    }

private:
    uint64_t length_;
    uint64_t columns_;
};

// Keeps only a reference to the document, which must outlive it. Row queries ignore the snapshot
// they are handed and use the document's current one, walking all its lines each time.
class MonospaceGeometry final : public PaneGeometry {
public:
    explicit MonospaceGeometry(document::TavrinDocument& document) : document_(document) {}

    // Wrap rows of this many bytes; 0 turns wrapping off.
    uint64_t wrapColumns = 0;
    // Lines with more content bytes have no layout (digit-width arithmetic).
    uint64_t layoutLimit = 65'536;
    std::shared_ptr<storage::LineProjection> folds;
    std::shared_ptr<search::FilterProjection> filter;
    std::optional<std::string> language;

    double lineHeight() const override { return kRow; }
    double digitWidth() const override { return kDigit; }
    double gutterWidth(const storage::LineIndexSnapshot&) const override { return kGutter; }

    int64_t rowCount(const storage::LineIndexSnapshot&) const override {
        return static_cast<int64_t>(rows().size());
    }
    std::optional<int64_t> lineForRow(int64_t row) const override {
        auto info = rowInfo(row);
        if (!info) return std::nullopt;
        // For the end row after a final line break this is the line count, a number no real line
        // has.
        return info->line;
    }
    std::optional<PaneRowInfo> rowInfo(int64_t row) const override {
        const auto all = rows();
        if (row < 0 || row >= static_cast<int64_t>(all.size())) return std::nullopt;
        return all[static_cast<size_t>(row)];
    }
    // Gives nullopt for a hidden line. A wrapped line has several entries, and the first match is
    // its wrap row 0.
    std::optional<int64_t> firstRow(int64_t line) const override {
        const auto all = rows();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].line == line) return static_cast<int64_t>(i);
        return std::nullopt;
    }
    bool isWrapping() const override { return wrapColumns > 0; }
    std::shared_ptr<const WrappedLineGeometry> wrapLayout(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot&) override {
        if (!isWrapping()) return nullptr;
        auto length = contentLength(line, lines);
        // Without a layout the line counts as a single row; rows() applies the same limit and the
        // two must agree.
        if (!length || *length > layoutLimit) return nullptr;
        return std::make_shared<MonospaceWrappedLine>(*length, wrapColumns);
    }
    std::shared_ptr<const LineGeometry> lineLayout(int64_t line,
                                                   const storage::LineIndexSnapshot& lines,
                                                   const storage::PieceTableSnapshot&) override {
        auto length = contentLength(line, lines);
        if (!length || *length > layoutLimit) return nullptr;
        return std::make_shared<MonospaceLine>(*length);
    }
    const storage::LineProjection* foldProjection() const override { return folds.get(); }
    const search::FilterProjection* filterProjection() const override { return filter.get(); }
    int64_t tabWidthColumns() const override { return 4; }
    std::optional<std::string> syntaxLanguageIdentifier() const override { return language; }

    std::optional<uint64_t> contentLength(int64_t line,
                                          const storage::LineIndexSnapshot& lines) const {
        auto start = lines.lineStart(line);
        if (!start) return std::nullopt;
        // A line with no recorded end runs to the end of the document. The maximum keeps the end
        // from falling below the start, where the unsigned subtractions below would wrap around.
        const uint64_t end = std::max(*start, lines.lineEnd(line).value_or(document_.length()));
        // Only the line's last two bytes: lines can be gigabytes long.
        auto pieces = document_.snapshot().pieces();
        auto bytes = pieces.bytes({end - std::min<uint64_t>(end - *start, 2), end});
        uint64_t length = end - *start;
        // The line feed is popped first so that the check for a carriage return sees the byte
        // before it: "ab" CR LF goes from 4 to 3 to 2. For a lone line feed nothing is left to
        // check, and the length is 0.
        if (!bytes.empty() && bytes.back() == '\n') {
            bytes.pop_back();
            --length;
        }
        if (!bytes.empty() && bytes.back() == '\r') --length;
        return length;
    }

private:
    // The single source of row numbers: one entry for each wrap row of each visible line, in
    // document order.
    std::vector<PaneRowInfo> rows() const {
        const auto lines = document_.snapshot().lines();
        std::vector<PaneRowInfo> out;
        const storage::LineProjection* shown = projection();
        for (int64_t line = 0; line < lines.lineCount(); ++line) {
            if (shown && !shown->isVisible(line)) continue;
            int64_t count = 1;
            if (isWrapping()) {
                // Wrap rows come from content without its line break; counting the break would
                // give a line that exactly fills its row an extra one.
                const uint64_t length = contentLength(line, lines).value_or(0);
                if (length <= layoutLimit)
                    count = std::max<int64_t>(
                        1, static_cast<int64_t>((length + wrapColumns - 1) / wrapColumns));
            }
            for (int64_t r = 0; r < count; ++r) out.push_back({line, r});
        }
        // The end row of a text ending with a line break, as the renderer
        // shows it: below the last line, when that line shows.
        const int64_t count = lines.lineCount();
        // The end row carries the line count as its line number. "ab\ncd\n" wrapped at 1 column
        // has rows 0 to 3 for its letters and the end row as row 4.
        if (storage::endsAfterLineBreak(lines, document_.snapshot().pieces()) &&
            (!shown || shown->isVisible(count - 1)))
            out.push_back({count, 0});
        return out;
    }

    document::TavrinDocument& document_;
};

// Answers alerts: records each, answers modal ones with `modalAnswer`, and
// keeps sheet completions for the test to call.
class RecordingAlerts final : public AlertPresenter {
public:
    std::vector<EditorAlert> shown;
    int modalAnswer = 1;
    // While false, presentSheet() returns false and records nothing, so an alert then run modally
    // is listed once.
    bool hasWindow = false;
    // Holds completions of sheets only, so its indexes differ from those of `shown` once a modal
    // alert has been recorded too.
    std::vector<std::function<void(int)>> pendingSheets;

    bool presentSheet(const EditorAlert& alert, std::function<void(int)> completion) override {
        if (!hasWindow) return false;
        shown.push_back(alert);
        pendingSheets.push_back(std::move(completion));
        return true;
    }
    int runModal(const EditorAlert& alert) override {
        shown.push_back(alert);
        return modalAnswer;
    }
};

class RecordingHistory final : public ClipboardHistoryRecorder {
public:
    std::vector<std::pair<std::string, std::string>> records;
    void record(const std::string& text, const std::string& source) override {
        records.emplace_back(text, source);
    }
};

using test::FixedMemory;

// Owns the documents and interactions of a test, so a test may hold plain references to them until
// TearDown().
class EditorTest : public test::ManualLoopTest {
protected:
    void TearDown() override {
        // Interactions work on the documents, so they are released before any document is torn
        // down.
        interactions.clear();
        for (auto& doc : opened) {
            if (doc) doc->tearDown();
        }
        opened.clear();
        test::ManualLoopTest::TearDown();
    }

    std::shared_ptr<document::TavrinDocument> openText(
        std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        // Numbered by the documents already open, so a second text does not overwrite the file
        // behind the first.
        fs::path path = dir / ("doc" + std::to_string(opened.size()) + ".txt");
        test::writeFile(path, text);
        return openFile(path, mode);
    }

    std::shared_ptr<document::TavrinDocument> openFile(const fs::path& path,
                                                       document::LargeFileOpenMode mode) {
        auto made = document::TavrinDocument::open(path, mode, storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        auto doc = *made;
        // Registered before the index build starts, so TearDown() reaches the document even when
        // the wait below fails.
        opened.push_back(doc);
        // Held by the build's callback too: a build still going when the wait
        // gives up reports into it, not into this returned frame. The wait is
        // only a guard against a hang; the files of gibibytes some tests open
        // take minutes to index on a loaded machine.
        const auto done = std::make_shared<bool>(false);
        // The flag only ever goes from false to true: a later report of an incomplete snapshot
        // cannot undo it.
        doc->indexUpkeep().startBuild(
            [done](const storage::LineIndexSnapshot& s) { *done = *done || s.isComplete; });
        EXPECT_TRUE(loop().runUntil([&] { return *done; }, 600));
        return doc;
    }

    // An interaction on a new document holding `text`, with a monospace pane.
    std::shared_ptr<TextInteraction> interactionFor(
        std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        auto doc = openText(text, mode);
        return attach(*doc);
    }

    std::shared_ptr<TextInteraction> attach(document::TavrinDocument& doc) {
        auto interaction = TextInteraction::make(doc);
        // Replaced on each call, with wrapping off and nothing folded or filtered. In a test with
        // several interactions, set up the pane after attaching the one it is meant for.
        geometry = std::make_shared<MonospaceGeometry>(doc);
        interaction->renderer = geometry;
        alerts = std::make_shared<RecordingAlerts>();
        interaction->alerts = alerts;
        history = std::make_shared<RecordingHistory>();
        interaction->clipboardHistory = history;
        interactions.push_back(interaction);
        return interaction;
    }

    // A filter showing only the given lines of the interaction's document.
    void filterTo(document::TavrinDocument& doc, const std::set<int64_t>& shown) {
        const int64_t count = doc.snapshot().lines().lineCount();
        // Sized for the line count at this moment, unlike foldLines(), which asks again each time.
        // After an edit that changes the count, filter anew.
        auto bits = std::make_shared<storage::LineVisibilityBitset>(count);
        for (int64_t line : shown) bits->setVisible(line, true);
        // Has to follow the last setVisible(), since the ranks are counted from the bits.
        bits->rebuildRank();
        geometry->filter = std::make_shared<search::FilterProjection>(bits, search::FilterOptions{},
                                                                      doc.contentVersion(), 0);
    }

    void foldLines(document::TavrinDocument& doc, std::set<int64_t> hidden) {
        // The callback refers to the document, so the document must outlive the folds. Calling
        // again replaces the earlier set and does not add to it.
        geometry->folds = std::make_shared<HiddenLines>(
            std::move(hidden), [&doc] { return doc.snapshot().lines().lineCount(); });
    }

    // The document opened last.
    document::TavrinDocument& document() { return *opened.back(); }
    std::string text() { return text(document()); }

    static std::string text(const document::TavrinDocument& doc) {
        auto snap = doc.snapshot().pieces();
        // Copies the whole current text, edits included, so keep it to small documents.
        auto bytes = snap.bytes({0, snap.totalLength});
        return std::string(bytes.begin(), bytes.end());
    }

    // The point in the middle of a row at a column.
    static ViewPoint at(int64_t row, double column) {
        // Half a row down keeps the point clear of row edges. Row 2, column 5 is 50 points right
        // of the text's left edge and 50 points down.
        return {kTextLeft + column * kDigit, kRow * (static_cast<double>(row) + 0.5)};
    }

    static Selection caret(uint64_t offset) { return {offset, offset}; }

    // Declared before the documents, so it is destroyed after them and their files' directory
    // outlasts them.
    test::TempDir dir;
    std::vector<std::shared_ptr<document::TavrinDocument>> opened;
    std::vector<std::shared_ptr<TextInteraction>> interactions;
    std::shared_ptr<MonospaceGeometry> geometry;
    std::shared_ptr<RecordingAlerts> alerts;
    std::shared_ptr<RecordingHistory> history;
};

}  // namespace tavrin::editor::testing
