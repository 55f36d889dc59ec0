// The selection model, point and caret geometry, the bracket highlight, the
// completion prefix and the edit road: the guarded edit of one range,
// insertion in the document's encoding and typed steps.

#include "editor/TextInteraction.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "document/TavrinDocument.h"
#include "platform/UserDefaults.h"
#include "search/FilterProjection.h"
#include "textcommands/BracketMatching.h"

namespace tavrin::editor {

// Maps view points to byte offsets and back, keeps the selections inside the indexed range, and
// carries text from typing, insertion and replacement to the document. Typing wraps insert in an
// undo step; insert encodes the text and passes it to auto-close, the multi-cursor code or
// applyEdit, which ends a plain edit by placing the caret and then sending the edit notice.
// Selection changes break the typing run unless typing_ is set, and their notices can be held back
// and released as one. Geometry depends on an attached pane, whose fold projection takes
// precedence over its filter projection.
const storage::LineProjection* PaneGeometry::projection() const {
    if (auto* folds = foldProjection()) return folds;
    return filterProjection();
}

std::shared_ptr<TextInteraction> TextInteraction::make(document::TavrinDocument& document) {
    return std::make_shared<TextInteraction>(document);
}

namespace {

// Numbers start at 1, and the atomic counter keeps two interactions from getting the same one even
// when they are made on different threads. The document's history receives the number with each
// typed step.
uint64_t nextTypist() {
    static std::atomic<uint64_t> count{0};
    return ++count;
}

// An edit that may ask for confirmation has already passed the edit guard in applyEdit, so the
// document gets no limits to check. Otherwise the cap and the operation's size go along with the
// edit.
std::optional<document::UndoPreflight> editPreflight(int64_t undoCap, int64_t operationBytes,
                                                     bool confirmIfTooLarge) {
    if (confirmIfTooLarge) return std::nullopt;
    return document::UndoPreflight{undoCap, operationBytes};
}

// UTF-8 text in a legacy encoding, without loss; none when it cannot be.
std::optional<std::vector<uint8_t>> encodeLossless(const std::string& text,
                                                   storage::DetectedEncoding encoding) {
    // ICU calls return at once when the status already holds a failure, so one status can run
    // through the whole chain.
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 has bytes: a three-byte character takes one unit
    // and a four-byte character two. The extra unit leaves room for the terminator.
    std::u16string utf16(text.size() + 1, u'\0');
    int32_t length = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()),
                  &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    const std::string name(storage::icuConverterName(encoding));
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU's default is to put a substitute character where the target encoding has none. Stopping
    // turns that case into a failure, which is what makes the result lossless.
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Ten UTF-16 units get 48 bytes. Output that did not fit would set a failure status and end as
    // none, not as cut text.
    std::vector<uint8_t> out(static_cast<size_t>(length) * 4 + 8);
    const int32_t written = ucnv_fromUChars(
        converter, reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()),
        reinterpret_cast<const UChar*>(utf16.data()), length, &status);
    // Closed before the status is looked at, so a failed conversion does not leak the converter.
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

TextInteraction::TextInteraction(document::TavrinDocument& doc)
    : document(doc),
      clipboard(std::make_shared<LocalClipboard>()),
      snippets(std::make_shared<NoSnippets>()),
      typist_(nextTypist()) {}

// While notices are held, any number of changes leave just one flag behind.
void TextInteraction::tellSelectionChanged() {
    if (holdingSelectionNotice_) {
        selectionNoticeHeld_ = true;
        return;
    }
    onSelectionChanged.notify();
}

// Ends the hold and reports whether a change happened during it. It sends nothing itself, so a
// caller that gets true has to see to the notice.
bool TextInteraction::releaseSelectionNotices() {
    holdingSelectionNotice_ = false;
    return std::exchange(selectionNoticeHeld_, false);
}

void TextInteraction::selectionMoved() {
    // Each typed character also moves the caret. Without this test that move would end the run,
    // and typed characters could not be joined into one undo step.
    if (!typing_) document.history().breakTypingRun();
}

void TextInteraction::notifyEdited() {
    onEdited.notify();
}

// ---- Selection model ----

ByteRange TextInteraction::indexedRange() const {
    const auto lines = boundaries_.lineSnapshot();
    const uint64_t lower = lines.windowStart;
    // A buffer length below the window start gives an empty range at the window start instead of a
    // reversed one.
    return {lower, std::max(lower, lines.bufferLength())};
}

// Both ends are clamped separately and keep their direction: in a range of 100 to 500, anchor 600
// and head 40 become anchor 500 and head 100.
Selection TextInteraction::clampedSelection(Selection s) const {
    const ByteRange range = indexedRange();
    auto clamp = [&](uint64_t v) { return std::min(std::max(v, range.lower), range.upper); };
    return {clamp(s.anchor), clamp(s.head)};
}

void TextInteraction::setSelection(Selection s, bool resetDesiredX) {
    const Selection clamped = clampedSelection(s);
    // An unchanged selection returns before any side effect: the typing run, the desired x and the
    // pending closer all survive, and no notice goes out. The comparison uses the clamped value,
    // so a request beyond the range can also count as unchanged.
    if (clamped == selection) return;
    selection = clamped;
    selectionMoved();
    if (resetDesiredX) motion_.forgetDesiredX();
    smartSelector_.selectionMoved();
    smartTyping_.forgetAutoClosedCloser();
    tellSelectionChanged();
}

// Replaces the primary and all secondary selections at once. Unlike setSelection it does not
// compare with the old state, so any list that is not empty ends in a notice.
void TextInteraction::setSelections(std::vector<Selection> selections, int64_t primaryIndex) {
    if (selections.empty()) return;
    const ByteRange range = indexedRange();
    auto clamp = [&](uint64_t v) { return std::min(std::max(v, range.lower), range.upper); };
    for (auto& s : selections) s = {clamp(s.anchor), clamp(s.head)};
    const auto last = static_cast<int64_t>(selections.size()) - 1;
    // An index out of range picks the nearest entry: with three selections, 7 makes the third one
    // primary and -1 the first.
    const auto index = static_cast<size_t>(std::clamp<int64_t>(primaryIndex, 0, last));
    selection = selections[index];
    // The primary is copied out before it is erased, so it is not held a second time among the
    // secondary ones.
    selections.erase(selections.begin() + static_cast<std::ptrdiff_t>(index));
    // Ordered by lower end, whatever direction each selection has; equal starts keep the order
    // they came in.
    std::stable_sort(selections.begin(), selections.end(), [](const auto& a, const auto& b) {
        return std::min(a.anchor, a.head) < std::min(b.anchor, b.head);
    });
    secondarySelections = std::move(selections);
    selectionMoved();
    motion_.forgetDesiredX();
    tellSelectionChanged();
}

void TextInteraction::clearSecondarySelections() {
    if (secondarySelections.empty()) return;
    secondarySelections.clear();
    selectionMoved();
    mouse_.forgetColumn();
    tellSelectionChanged();
}

std::vector<Selection> TextInteraction::allSelections() const {
    std::vector<Selection> all;
    all.reserve(secondarySelections.size() + 1);
    // The primary comes first wherever it lies in the text, so callers that need text order have
    // to sort.
    all.push_back(selection);
    all.insert(all.end(), secondarySelections.begin(), secondarySelections.end());
    return all;
}

// ---- Geometry ----

uint64_t TextInteraction::offset(ViewPoint at) const {
    auto pane = geometry();
    if (!pane) return 0;
    const auto snap = document.snapshot();
    const auto& lines = snap.lines();
    const double gutter = pane->gutterWidth(lines);
    const double lineHeight = pane->lineHeight();
    const int64_t lineCount = lines.lineCount();
    const int64_t rows = pane->rowCount(lines);

    int64_t row = 0;
    if (lineHeight > 0) {
        const double r = std::floor(at.y / lineHeight);
        // Converting a double too large for int64_t is undefined, so huge values are capped before
        // the cast. A point above the text gives row 0; y 45 with a line height of 20 gives row 2.
        row = r <= 0                                    ? 0
              : r >= static_cast<double>(INT64_MAX / 2) ? INT64_MAX / 2
                                                        : static_cast<int64_t>(r);
    }
    // A point below the last row counts as on it, and a pane reporting no rows still yields row 0.
    row = std::min(row, std::max<int64_t>(rows, 1) - 1);
    // The end row holds no bytes and belongs to no line, so it is answered before the row is
    // mapped to a line.
    if (const auto end = TextBoundaries::endRow(*pane, lines, snap.pieces()); end && row >= *end)
        return lines.bufferLength();
    int64_t line = pane->lineForRow(row).value_or(0);
    std::optional<uint64_t> start;
    uint64_t content = 0;
    // A row past the counted lines may show a line found from the text's
    // end (while the index builds): the point is on that line.
    if (const auto uncounted =
            line >= lineCount ? pane->uncountedLine(line, lines, snap.pieces()) : std::nullopt) {
        start = uncounted->start;
        content = uncounted->contentEnd - uncounted->start;
    } else {
        line = std::min(line, std::max<int64_t>(lineCount, 1) - 1);
        start = lines.lineStart(line);
        if (!start) return 0;
        content = boundaries_.lineContentLength(*start, boundaries_.lineEndOrTotal(lines, line));
    }
    // Points over the gutter or the inset count as the left edge of the text.
    const double textX = std::max(0.0, at.x - (gutter + kTextInset));

    if (pane->isWrapping()) {
        auto info = pane->rowInfo(row);
        // The row's own line must match the line chosen above, which may have been clamped;
        // otherwise the row within the line would be applied to a different line.
        if (info && info->line == line) {
            if (auto layout = pane->wrapLayout(line, lines, snap.pieces())) {
                const auto inRow = static_cast<size_t>(std::max<int64_t>(info->rowInLine, 0));
                // Capping at the content length keeps the offset in front of the line break, even
                // for a click far to the right.
                return *start + std::min(content, layout->byteOffset(inRow, textX));
            }
        }
    }
    if (auto layout = pane->lineLayout(line, lines, snap.pieces()))
        return *start + std::min(content, layout->byteOffset(textX));
    const double digit = pane->digitWidth();
    // With no layout, one byte is taken per digit width: 37 units at a width of 8 round to column
    // 5. A width of zero would divide by zero, so the line's start is returned.
    if (digit <= 0) return *start;
    const double column = std::max(0.0, std::round(textX / digit));
    const uint64_t col =
        column >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(column);  // beyond any line
    return *start + std::min(content, col);
}

std::optional<ViewRect> TextInteraction::caretRect(uint64_t forOffset) const {
    auto pane = geometry();
    if (!pane) return std::nullopt;
    const auto snap = document.snapshot();
    const auto& lines = snap.lines();
    const double gutter = pane->gutterWidth(lines);
    const double lineHeight = pane->lineHeight();
    // If the text ends in a line break but the pane shows no end row, the offset falls through to
    // the ordinary line lookup below.
    if (TextBoundaries::isAfterFinalLineBreak(forOffset, lines, snap.pieces())) {
        if (const auto end = TextBoundaries::endRow(*pane, lines, snap.pieces())) {
            return ViewRect{gutter + kTextInset, lineHeight * static_cast<double>(*end),
                            kCaretWidth, lineHeight};
        }
    }
    std::optional<int64_t> line;
    std::optional<uint64_t> start;
    // An offset past the part the index has scanned lies on a line it has
    // not counted: the pane's own when it shows one found from the end.
    if (const auto uncounted = !lines.isComplete && forOffset > lines.bytesScanned()
                                   ? pane->uncountedLineAt(forOffset, lines, snap.pieces())
                                   : std::nullopt) {
        line = uncounted->line;
        start = uncounted->start;
    } else {
        line = lines.line(forOffset);
        if (!line) return std::nullopt;
        start = lines.lineStart(*line);
    }
    if (!start) return std::nullopt;
    // A line for which the pane has no first row gets no caret rectangle.
    auto first = pane->firstRow(*line);
    if (!first) return std::nullopt;
    const uint64_t local = forOffset > *start ? forOffset - *start : 0;

    if (pane->isWrapping()) {
        if (auto layout = pane->wrapLayout(*line, lines, snap.pieces())) {
            const size_t r = layout->rowIndex(local);
            const double x = layout->xPosition(local, r);
            // The wrapped row is added to the line's first row: first row 10, wrapped row 2 and a
            // height of 20 put the caret at y 240.
            return ViewRect{gutter + kTextInset + x,
                            lineHeight * static_cast<double>(*first + static_cast<int64_t>(r)),
                            kCaretWidth, lineHeight};
        }
    }
    double x = 0;
    if (auto layout = pane->lineLayout(*line, lines, snap.pieces())) {
        x = layout->xForByte(local);
    } else {
        // Uses the same one byte per digit width as offset() does without a layout, so clicks and
        // caret agree.
        x = pane->digitWidth() * static_cast<double>(local);
    }
    return ViewRect{gutter + kTextInset + x, lineHeight * static_cast<double>(*first), kCaretWidth,
                    lineHeight};
}

// Empty while text is selected, several cursors exist or a composition is marked. Each of the two
// ranges returned covers a single byte.
std::vector<ByteRange> TextInteraction::bracketHighlightRanges() const {
    if (!selection.isCaret() || !secondarySelections.empty() || composition_.markedRange())
        return {};
    const auto pieces = boundaries_.pieceSnapshot();
    auto pair = textcommands::findMatchingBracket(selection.head, pieces);
    if (!pair) return {};
    return {ByteRange{pair->open, pair->open + 1}, ByteRange{pair->close, pair->close + 1}};
}

void TextInteraction::requestCompletion() {
    if (onCompleteRequested) onCompleteRequested();
}

// Walks back from the head over ASCII letters, digits and underscores. In "x = foo_1" with the
// head at 9 the run is 5 bytes, giving "foo_1" and the range {4, 9}. Bytes from 0x80 end the run,
// and a word longer than the limit gives only its last bytes.
std::optional<std::pair<std::string, ByteRange>> TextInteraction::completionPrefix() const {
    const uint64_t h = selection.head;
    if (h == 0) return std::nullopt;
    const uint64_t start = h > kCompletionPrefixLimit ? h - kCompletionPrefixLimit : 0;
    const auto bytes = boundaries_.pieceSnapshot().bytes({start, h});
    size_t run = 0;
    while (run < bytes.size()) {
        const uint8_t b = bytes[bytes.size() - 1 - run];
        const bool completion =
            (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
        if (!completion) break;
        ++run;
    }
    if (run == 0) return std::nullopt;
    std::string prefix(bytes.end() - static_cast<std::ptrdiff_t>(run), bytes.end());
    return std::pair{std::move(prefix), ByteRange{h - run, h}};
}

// ---- The edit road ----

bool TextInteraction::applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                                int64_t undoCap, int64_t operationBytes, bool confirmIfTooLarge) {
    if (document.isReadOnly()) return false;
    // Both are forgotten before the guards below, so an edit that is then refused has still
    // dropped them.
    smartSelector_.forgetExpansions();
    smartTyping_.forgetAutoClosedCloser();
    if (confirmIfTooLarge && editGuard_.confirmLargeEdit(range, replacement.size(), replacement))
        return false;

    // A range the filter shows in parts, such as {0, 10} and {20, 30} out of {0, 30}, is edited
    // piece by piece. One piece equal to the whole range goes on as a plain edit.
    if (auto pieces = editGuard_.visibleRanges(range);
        pieces && !pieces->empty() && !(pieces->size() == 1 && pieces->front() == range)) {
        editGuard_.editFilteredLines(*pieces, replacement, undoCap, operationBytes,
                                     confirmIfTooLarge);
        return true;
    }
    // An empty list of pieces also gets here, so a range with nothing visible is turned away
    // before it reaches the document.
    if (editGuard_.isRangeHiddenByFilter(range)) return false;

    // The selection is passed as it stood before the edit, so this has to come before
    // setSelection.
    const auto outcome = document.applyEdit(
        range, replacement, selection, editPreflight(undoCap, operationBytes, confirmIfTooLarge));
    if (!outcome.applied) return false;
    // The caret is set before the edit notice, so listeners to that notice already see the new
    // position.
    setSelection({outcome.caret, outcome.caret}, true);
    notifyEdited();
    return true;
}

void TextInteraction::replace(ByteRange range, const std::string& text) {
    if (document.isReadOnly()) return;
    const auto bytes = bytesOf(text);
    if (!secondarySelections.empty()) {
        // With several cursors only the length of the range counts: that many bytes before each
        // cursor are replaced, not the range itself.
        multiCursor_.replaceBeforeCursors(bytes, range.count());
        return;
    }
    applyEdit(range, bytes, 0, 0, true);
}

std::vector<uint8_t> TextInteraction::encodeForDocument(const std::string& text) const {
    const auto encoding = boundaries_.pieceSnapshot().encoding;
    if (!storage::isUTF8(encoding)) {
        // When the lossless conversion gives none, the text's own bytes are returned unchanged.
        if (auto bytes = encodeLossless(text, encoding)) return *bytes;
    }
    return {text.begin(), text.end()};
}

std::string TextInteraction::lineEndingBytes() const {
    return std::string(storage::lineEndingBytes(document.lineEnding()));
}

void TextInteraction::insert(const std::string& text, int64_t undoCap, int64_t operationBytes,
                             bool confirmIfTooLarge) {
    // A UTF-8 document takes the text's bytes as they are (a paste of many
    // megabytes is not copied once more).
    std::optional<std::vector<uint8_t>> encoded;
    if (!storage::isUTF8(boundaries_.pieceSnapshot().encoding)) encoded = encodeForDocument(text);
    // The span only points into the encoded buffer or the text, so both must stay alive until the
    // edit is done; that is why the buffer is declared outside the condition.
    const std::span<const uint8_t> bytes =
        encoded ? std::span<const uint8_t>(*encoded) : bytesOf(text);
    // Only an insertion of exactly one byte is offered to auto-close, and one it handles needs no
    // further edit.
    if (bytes.size() == 1 && smartTyping_.handleAutoClose(bytes[0])) return;
    // A marked composition is replaced as a single range, even when other cursors exist.
    if (!secondarySelections.empty() && !composition_.markedRange()) {
        multiCursor_.insertAtCursors(bytes, undoCap, operationBytes, confirmIfTooLarge);
        return;
    }
    ByteRange target{std::min(selection.anchor, selection.head),
                     std::max(selection.anchor, selection.head)};
    // Marked text takes the place of the selection as the target, and taking it also ends its hold
    // on the composition.
    if (const auto marked = composition_.takeMarkedRange()) target = *marked;
    applyEdit(target, bytes, undoCap, operationBytes, confirmIfTooLarge);
}

void TextInteraction::type(const std::string& text) {
    // Text with a line break is an edit of its own (which ends the run):
    // lines typed one after another undo one at a time.
    if (text.find_first_of("\r\n") != std::string::npos) {
        insert(text);
        return;
    }
    document.history().beginTypedStep(typist_);
    // Must be set around the whole insertion, because the caret moves inside it and selectionMoved
    // reads the flag.
    typing_ = true;
    insert(text);
    typing_ = false;
    document.history().endTypedStep();
}

int64_t TextInteraction::tabWidth() const {
    if (auto pane = geometry()) return std::max<int64_t>(pane->tabWidthColumns(), 1);
    const int64_t stored = platform::UserDefaults::standard().integerForKey("TavrinTabWidth");
    // A stored 0 gives the default of 4. Other values are held to 1 through 16, so -3 becomes 1
    // and 40 becomes 16.
    if (stored == 0) return 4;
    return std::clamp<int64_t>(stored, 1, 16);
}

}  // namespace tavrin::editor
