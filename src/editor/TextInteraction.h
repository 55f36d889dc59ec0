#pragma once
// The selection and command layer of one editor pane. The view forwards
// every key command, mouse gesture, input-method call and menu command to
// it; it turns them into selections (a primary selection plus secondary
// cursors, at most 1,000 in all) and into byte edits handed to the
// document's edit entries. It keeps no text of its own: every question about
// lines and bytes is answered from fresh snapshots of the document, every
// question about geometry from the pane (PaneGeometry). No Qt here.
//
// Offsets are whole-document byte offsets. Offsets entering the selection
// are clamped to the indexed range of the document (from the line index's
// windowStart to the larger of that and its bufferLength), so a tail or a
// slice window never selects or edits bytes the user cannot see.
//
// Main thread only. Hold it in a std::shared_ptr (make()): questions shown
// as sheets hold it weakly and do nothing once it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "editor/EditorServices.h"
#include "editor/PaneGeometry.h"
#include "editor/SnippetStopGroups.h"
#include "platform/ObserverList.h"
#include "storage/ByteRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/Selection.h"

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::editor {

using storage::ByteRange;
using storage::Selection;

// The line of an offset, the last line when the offset lies beyond the
// indexed lines, none when the index has no line.
std::optional<int64_t> clampedLine(uint64_t containing, const storage::LineIndexSnapshot& in);

// Byte classes shared by the helpers.
bool isWordByte(uint8_t byte);         // ASCII letter or digit, "_", any byte from 0x80
bool isHorizontalSpace(uint8_t byte);  // space or tab

class TextInteraction : public std::enable_shared_from_this<TextInteraction> {
public:
    // The unit by which a mouse drag extends the selection.
    enum class DragGranularity { character, word, line };
    // Word motion's byte classes.
    enum class MotionClass { word, blank, lineBreak, punctuation };

    struct GeometryStamp {
        uint64_t version = 0;
        double lineHeight = 0;
        bool operator==(const GeometryStamp&) const = default;
    };

    // One site of a multi-cursor edit.
    struct FlatSite {
        ByteRange range;
        std::vector<uint8_t> payload;
        int64_t mergedIndex = 0;
        bool isHead = false;
    };

    // Results of addNextOccurrence().
    enum NextOccurrenceResult : int {
        kSelectedWord = 0,
        kAddedOccurrence = 1,
        kNothingToAdd = 2,
        kBudgetExhausted = 3,
    };

    // ---- Limits ----
    static constexpr int64_t kCursorCap = 1'000;
    static constexpr int64_t kColumnRowCap = 1'000;
    static constexpr double kTextInset = 8;  // text starts this far right of the gutter
    static constexpr double kCaretWidth = 2;
    static constexpr uint64_t kCharacterStepWindow = 256;
    static constexpr uint64_t kWordRangeWindow = 1'024;
    static constexpr uint64_t kWordMotionWindow = 4'096;
    static constexpr uint64_t kSmartSelectionWindow = 1'048'576;
    static constexpr uint64_t kNextOccurrenceNeedleLimit = 4'096;
    static constexpr uint64_t kNextOccurrenceChunk = 4'194'304;
    static constexpr uint64_t kNextOccurrenceBudget = 67'108'864;
    static constexpr uint64_t kCompletionPrefixLimit = 64;
    static constexpr uint64_t kLargeEditThreshold = 67'108'864;
    static constexpr int64_t kPerSiteUndoOverhead = 256;
    static constexpr size_t kManySiteThreshold = 64;
    static constexpr uint64_t kClipboardQuestionBytes = 104'857'600;
    static constexpr uint64_t kClipboardRefusalBytes = 2'147'483'648;
    static constexpr double kColumnDragMinimumX = 3.0;
    static constexpr double kColumnDragMinimumRowShare = 0.6;

    // ---- Undo names and messages ----
    static constexpr const char* kMultiCursorEditName = "Multi-Cursor Edit";
    static constexpr const char* kWrapSelectionName = "Wrap Selection";
    static constexpr const char* kIndentName = "Indent";
    static constexpr const char* kOutdentName = "Outdent";
    static constexpr const char* kDeleteFilteredLinesName = "Delete Filtered Lines";
    static constexpr const char* kReplaceFilteredLinesName = "Replace Filtered Lines";
    static constexpr const char* kPasteToCursorsName = "Paste to Cursors";
    static constexpr const char* kEditCancelledMessage =
        "Edit cancelled — the document changed while the dialog was open";
    static constexpr const char* kPasteCancelledMessage =
        "Paste cancelled — the document changed while the dialog was open";
    static constexpr const char* kNoFurtherOccurrencesMessage = "No further occurrences";
    static constexpr const char* kOccurrenceBudgetMessage =
        "No match within the next 64 MB — use Find for a whole-file pass";

    static std::shared_ptr<TextInteraction> make(document::TavrinDocument& document);
    explicit TextInteraction(document::TavrinDocument& document);
    TextInteraction(const TextInteraction&) = delete;
    TextInteraction& operator=(const TextInteraction&) = delete;

    // ---- State ----
    // The document this pane edits; it outlives the interaction.
    document::TavrinDocument& document;
    // The pane's geometry, set by the view after creation.
    std::weak_ptr<PaneGeometry> renderer;
    // Services installed by the view (Qt) or by tests.
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<ClipboardHistoryRecorder> clipboardHistory;
    std::shared_ptr<SnippetSource> snippets;

    Selection selection;
    std::vector<Selection> secondarySelections;  // sorted by lower end
    // A further cursor was refused at the cap.
    platform::ObserverList<TextInteraction, int64_t> onCursorCapReached;
    std::function<void(const std::string& sentence)> onOperationTooLargeToUndo;
    std::optional<double> verticalDesiredX;
    std::optional<ByteRange> markedRange;
    // The selection moved (held back while a change is under way).
    platform::ObserverList<TextInteraction> onSelectionChanged;
    std::function<bool()> ensureProjectionFreshForExport;
    // An edit, undo or redo of this interaction was applied.
    platform::ObserverList<TextInteraction> onEdited;
    // Tells onEdited's observers (a command that edited the document for
    // this interaction from outside it).
    void notifyEdited();
    // Asked by the Complete command; the window opens word completion.
    std::function<void()> onCompleteRequested;
    std::vector<Selection> smartSelectionStack;
    bool isAdjustingSmartSelection = false;
    std::optional<ViewPoint> columnAnchorPoint;
    std::optional<ViewPoint> columnHeadPoint;
    std::optional<GeometryStamp> columnGeometryStamp;
    DragGranularity dragGranularity = DragGranularity::character;
    std::optional<ByteRange> dragOrigin;
    bool autoCloseEnabled = true;
    bool autoCloseSingleQuote = false;
    std::optional<uint64_t> autoClosedCloserOffset;
    bool isAdjustingAutoClose = false;
    SnippetStopGroups snippetStopGroups{document};
    bool isAdjustingSnippet = false;
    // Unattended benchmark runs only; nothing in the application sets it.
    std::function<bool()> giantGateDecisionForBench;

    // ---- Selection model ----
    Selection clampedSelection(Selection selection) const;
    // The indexed range: windowStart ... max(windowStart, bufferLength).
    ByteRange indexedRange() const;
    // The single entry for changing the primary selection.
    void setSelection(Selection selection, bool resetDesiredX);
    // Installs a whole cursor set; the element at primaryIndex (clamped)
    // becomes the primary.
    void setSelections(std::vector<Selection> selections, int64_t primaryIndex);
    void clearSecondarySelections();
    // All cursors, the primary first.
    std::vector<Selection> allSelections() const;
    int64_t cursorCount() const { return 1 + static_cast<int64_t>(secondarySelections.size()); }

    // ---- Geometry ----
    uint64_t offset(ViewPoint at) const;
    std::optional<ViewRect> caretRect(uint64_t forOffset) const;
    // Zero or two one-byte ranges: the bracket pair at a lone caret.
    std::vector<ByteRange> bracketHighlightRanges() const;

    // ---- Character, line and word helpers ----
    // Start of the character (grapheme cluster) that ends at an offset.
    uint64_t previousCharacterBoundary(uint64_t at) const;
    // End of the character that starts at an offset.
    uint64_t nextCharacterBoundary(uint64_t at) const;
    // Length of a line without its line break (LF, CR LF or CR).
    uint64_t lineContentLength(uint64_t start, uint64_t end) const;
    std::optional<uint64_t> nextVisibleLineStart(int64_t after,
                                                 const storage::LineProjection& projection,
                                                 const storage::LineIndexSnapshot& snapshot) const;
    std::optional<uint64_t> previousVisibleLineContentEnd(
        int64_t before, const storage::LineProjection& projection,
        const storage::LineIndexSnapshot& snapshot) const;
    // The run of like bytes around an offset (word bytes, blanks, or one
    // other byte); empty at or past the end.
    ByteRange wordRange(uint64_t at) const;
    // A line's start to the next line's start (the document end for the last).
    std::optional<ByteRange> lineRange(uint64_t containing) const;

    // ---- Caret movement ----
    static MotionClass motionClass(uint8_t byte);
    void moveLeft(bool extending);
    void moveRight(bool extending);
    void moveWordLeft(bool extending);
    void moveWordRight(bool extending);
    void moveToLineStart(bool extending);
    void moveToLineEnd(bool extending);
    void moveToDocumentStart(bool extending);
    void moveToDocumentEnd(bool extending);
    void moveVertically(int by, bool extending);
    // Moves the caret a row at a time, as moveVertically does, and tells the
    // selection's listeners once, when it has arrived.
    void moveByPage(int64_t rows, bool extending);
    void selectAll();
    uint64_t wordLeft(uint64_t from) const;
    uint64_t wordRight(uint64_t from) const;
    uint64_t snapToVisibleLine(uint64_t offset, bool forward) const;
    // Rows a page key moves for a visible height.
    int64_t pageRows(double visibleHeight) const;

    // ---- Mouse and column selection ----
    void click(ViewPoint at, bool extending);
    void selectWord(ViewPoint at);
    void selectLine(ViewPoint at);
    void extendLineSelection(ViewPoint to);
    void dragSelect(ViewPoint to);
    void addCursor(ViewPoint at);
    void setColumnSelection(ViewPoint from, ViewPoint to);
    bool extendColumnSelection(int64_t rows, int64_t columns);
    // Whether an Alt+Shift drag (or middle-button drag) has moved far
    // enough from its press point to become a column selection.
    bool isColumnDrag(ViewPoint pressed, ViewPoint now) const;

    // ---- Smart selection, next occurrence, completion prefix ----
    void expandSelection();
    // Pops the stack; false when it was empty.
    bool contractSelection();
    int addNextOccurrence();
    std::optional<std::pair<std::string, ByteRange>> completionPrefix() const;
    void requestCompletion();

    // ---- The edit guard ----
    // One edit of one byte range. undoCap and operationBytes are the
    // caller's decision (0 leaves them to the document); confirmIfTooLarge
    // runs the large-edit check. True when applied here (or handed to the
    // filtered-lines batch).
    bool applyEdit(ByteRange range, std::span<const uint8_t> replacement, int64_t undoCap = 0,
                   int64_t operationBytes = 0, bool confirmIfTooLarge = true);
    bool applyEdit(ByteRange range, std::string_view replacement, int64_t undoCap = 0,
                   int64_t operationBytes = 0, bool confirmIfTooLarge = true) {
        return applyEdit(range, bytesOf(replacement), undoCap, operationBytes, confirmIfTooLarge);
    }
    void replace(ByteRange range, const std::string& text);
    bool isRangeHiddenByFilter(ByteRange range) const;
    std::optional<std::vector<ByteRange>> visibleRanges(ByteRange in) const;
    void editFilteredLines(const std::vector<ByteRange>& pieces,
                           std::span<const uint8_t> replacement, int64_t undoCap,
                           int64_t operationBytes, bool confirmIfTooLarge);
    bool confirmLargeEdit(ByteRange range, uint64_t insertedLength,
                          std::span<const uint8_t> replacement);
    // The undo cap for one operation of ours, stored as the history's
    // active operation cap.
    int64_t operationUndoCap();

    // ---- Multi-cursor edits ----
    void insertAtCursors(std::span<const uint8_t> payload, int64_t undoCap = 0,
                         int64_t operationBytes = 0, bool confirmIfTooLarge = true);
    void replaceSelectionsAtCursors(std::span<const uint8_t> payload, int64_t undoCap = 0,
                                    int64_t operationBytes = 0, bool confirmIfTooLarge = true);
    void replaceBeforeCursors(std::span<const uint8_t> payload, uint64_t length,
                              int64_t undoCap = 0, int64_t operationBytes = 0,
                              bool confirmIfTooLarge = true);
    void deleteBackwardAtCursors(const std::function<uint64_t(uint64_t)>& step);
    void deleteForwardAtCursors(uint64_t limit, const std::function<uint64_t(uint64_t)>& step);

    // ---- Typing ----
    void insert(const std::string& text, int64_t undoCap = 0, int64_t operationBytes = 0,
                bool confirmIfTooLarge = true);
    // Text typed at the keyboard or committed by an input method: insert()
    // as one typed step, which joins the typing run the pane's previous
    // typing opened when the carets stayed where that left them. Text with
    // a line break is no typing step (it ends the run).
    void type(const std::string& text);
    void insertNewline();
    void insertTab();
    bool shiftSelectedLines(bool indent);
    bool handleAutoClose(uint8_t byte);
    bool expandSnippetAtCaret();
    bool insertSnippet(const Snippet& snippet, ByteRange replacing);
    // Tab width for outdenting: the pane's, else "TavrinTabWidth".
    int64_t tabWidth() const;

    // ---- Input methods ----
    // Positions reported to and taken from input methods are clamped to this.
    static constexpr uint64_t kInputMethodOffsetLimit = uint64_t{1} << 28;
    // A UTF-16 offset or length inside a composed text (none: not given).
    struct UTF16Range {
        int64_t location = 0;
        int64_t length = 0;
    };
    // Commits text over the byte range (clamped to the document), dropping
    // the other cursors first.
    void insertText(const std::string& text, ByteRange replacementRange);
    // Replaces the marked text (or the replacement range, or the selection)
    // with a new composition; an empty text cancels it. A composition step
    // the document refuses keeps the previous marked range and selection.
    void setMarkedText(const std::string& text, std::optional<UTF16Range> selectedRange,
                       std::optional<UTF16Range> replacementRange);
    // Ends the composition, keeping its bytes as ordinary text.
    void unmarkText();
    // UTF-8 bytes of the prefix of `text` made of that many UTF-16 units
    // (clamped to 0 and to the text's UTF-16 length).
    static uint64_t utf8Offset(int64_t utf16Offset, std::string_view text);

    // ---- Deletion ----
    void deleteBackward();
    void deleteForward();
    void deleteWordBackward();
    void deleteWordForward();
    void deleteToBeginningOfLine();
    void deleteToEndOfLine();
    // The bytes of the visual row `offset` stands on: its line's text without
    // the line break, or one wrapped row of it.
    // Also the index's window start and indexed length, which bound both.
    struct CaretRow {
        uint64_t rowLower = 0;
        uint64_t rowUpper = 0;
        uint64_t windowStart = 0;
        uint64_t bufferLength = 0;
    };
    std::optional<CaretRow> caretRow(uint64_t offset);

    // ---- Clipboard ----
    void copy();
    void cut();
    void paste();
    // Paste to Cursors: one line of the text per cursor.
    void paste(const std::string& text);
    void copySelections(bool cut);
    // The main selection's range and, under a filter, its visible parts, once
    // the filter is fresh and the size passed the question and the refusal;
    // none when there is nothing to transfer.
    struct ClipboardSource {
        ByteRange range;
        std::optional<std::vector<ByteRange>> visible;
    };
    std::optional<ClipboardSource> prepareClipboardTransfer(bool isCut);
    void copyRange(uint64_t lower, uint64_t upper);
    void copyRanges(const std::vector<ByteRange>& ranges);
    bool confirmLargeClipboardTransfer(uint64_t byteCount, bool isCut);
    void showClipboardTooLargeAlert(uint64_t byteCount, bool isCut);
    // The estimated undo weight of pasting `textLength` bytes at every cursor.
    int64_t pasteWeight(uint64_t textLength) const;

    static std::span<const uint8_t> bytesOf(std::string_view text) {
        return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }

private:
    std::shared_ptr<PaneGeometry> geometry() const { return renderer.lock(); }
    // The selection changed by itself (not by the pane's own typing): the
    // typing run ends.
    void selectionMoved();
    storage::LineIndexSnapshot lineSnapshot() const;
    storage::PieceTableSnapshot pieceSnapshot() const;
    uint64_t totalLength() const;
    uint64_t lineEndOrTotal(const storage::LineIndexSnapshot& lines, int64_t line) const;
    // Whether an offset is the end of a text that ends with a line break:
    // the caret position on the end row below the last line, a row of no
    // bytes (see storage/TextEnd.h).
    static bool isAfterFinalLineBreak(uint64_t offset, const storage::LineIndexSnapshot& lines,
                                      const storage::PieceTableSnapshot& pieces);
    // The pane's end row, when it shows one.
    static std::optional<int64_t> endRow(PaneGeometry& pane,
                                         const storage::LineIndexSnapshot& lines,
                                         const storage::PieceTableSnapshot& pieces);
    void notifySelectionChanged();
    // A vertical step from a caret on a line the index has not counted that
    // the pane shows (found from the text's end): within its rows, or onto
    // the next such line (none: the caret stays).
    void moveAmongUncountedLines(PaneGeometry& pane, const UncountedLine& current, int by,
                                 bool extending);
    // Sets the selection for a motion: anchor kept when extending.
    void moveHead(uint64_t to, bool extending, bool resetDesiredX);
    // The line-ending bytes of the document.
    std::string lineEndingBytes() const;
    // Text to bytes in the document's encoding (UTF-8 when it cannot be).
    std::vector<uint8_t> encodeForDocument(const std::string& text) const;
    // The multi-cursor engine: cursor ranges in, one undoable edit out.
    void runMultiCursorEdit(std::vector<ByteRange> ranges, uint64_t locator,
                            std::span<const uint8_t> payload, int64_t undoCap,
                            int64_t operationBytes, bool confirmIfTooLarge);
    void finishConfirmedLargeEdit(ByteRange range, std::vector<uint8_t> replacement, int64_t cap,
                                  int64_t size, uint64_t version, const std::string& removedText);
    void finishConfirmedPaste(const std::string& text, int64_t cap, int64_t weight,
                              uint64_t version);
    int runAlertModal(const EditorAlert& alert);

    // Tells this pane's typed steps from other panes' in the document's
    // typing runs.
    const uint64_t typist_;
    bool typing_ = false;
    // While a motion made of steps runs, the steps' selection changes are
    // told once at its end (see moveByPage).
    bool holdingSelectionNotice_ = false;
    bool selectionNoticeHeld_ = false;
    // A page's step to a row it does not stop on (see moveByPage).
    bool passingThrough_ = false;
};

}  // namespace tavrin::editor
