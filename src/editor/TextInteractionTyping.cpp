// Typing and insertion: text in the document's encoding, auto-closed
// brackets and quotes (with overtype and "Wrap Selection"), the Return key
// in the document's line ending, Tab with snippets and snippet stops, and
// indenting and outdenting the selected lines.

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "platform/UserDefaults.h"
#include "search/FilterProjection.h"

namespace tavrin::editor {

namespace {

// Opener to closer of the auto-close table.
std::optional<uint8_t> closerFor(uint8_t opener) {
    switch (opener) {
        case '(':
            return ')';
        case '[':
            return ']';
        case '{':
            return '}';
        // A quote is its own closer, which is why handleAutoClose has to try overtyping before it
        // looks for a pair to insert.
        case '"':
            return '"';
        case '\'':
            return '\'';
        default:
            return std::nullopt;
    }
}

bool isCloser(uint8_t byte) {
    return byte == ')' || byte == ']' || byte == '}' || byte == '"' || byte == '\'';
}

// Only ASCII counts here, so bytes of 0x80 and above are not word bytes.
bool isQuoteWordByte(uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_';
}

// UTF-8 text in a legacy encoding, without loss; none when it cannot be.
std::optional<std::vector<uint8_t>> encodeLossless(const std::string& text,
                                                   storage::DetectedEncoding encoding) {
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 text never needs more UTF-16 units than it has bytes. The extra unit leaves room for
    // the terminator.
    std::u16string utf16(text.size() + 1, u'\0');
    int32_t length = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()),
                  &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    const std::string name(storage::icuConverterName(encoding));
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // The stop callback turns a character the encoding lacks into an error. ICU's default would
    // write a substitute character and report success, and the conversion would no longer be
    // lossless.
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::vector<uint8_t> out(static_cast<size_t>(length) * 4 + 8);
    const int32_t written = ucnv_fromUChars(
        converter, reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()),
        reinterpret_cast<const UChar*>(utf16.data()), length, &status);
    // The converter is closed before the status is tested, so a failed conversion releases it as
    // well.
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

// One character that the document's encoding cannot hold makes the whole text fall back to its
// UTF-8 bytes; the two encodings are not mixed within one call. The result may therefore differ in
// length from the text, and callers must measure the returned bytes.
std::vector<uint8_t> TextInteraction::encodeForDocument(const std::string& text) const {
    const auto encoding = pieceSnapshot().encoding;
    if (!storage::isUTF8(encoding)) {
        if (auto bytes = encodeLossless(text, encoding)) return *bytes;
    }
    return {text.begin(), text.end()};
}

std::string TextInteraction::lineEndingBytes() const {
    return std::string(storage::lineEndingBytes(document.lineEnding()));
}

// Routes the text in a fixed order: a single byte is offered to handleAutoClose, then several
// carets go to insertAtCursors, and what remains is one edit over the marked text or the
// selection.
void TextInteraction::insert(const std::string& text, int64_t undoCap, int64_t operationBytes,
                             bool confirmIfTooLarge) {
    // A UTF-8 document takes the text's bytes as they are (a paste of many
    // megabytes is not copied once more).
    std::optional<std::vector<uint8_t>> encoded;
    if (!storage::isUTF8(pieceSnapshot().encoding)) encoded = encodeForDocument(text);
    // The span owns nothing. It points into encoded or into the caller's text, so both must stay
    // alive and unchanged until the edit is done.
    const std::span<const uint8_t> bytes =
        encoded ? std::span<const uint8_t>(*encoded) : bytesOf(text);
    if (bytes.size() == 1 && handleAutoClose(bytes[0])) return;
    // Marked text takes precedence over secondary carets, because the committed text has to
    // replace the composition.
    if (!secondarySelections.empty() && !markedRange) {
        insertAtCursors(bytes, undoCap, operationBytes, confirmIfTooLarge);
        return;
    }
    ByteRange target{std::min(selection.anchor, selection.head),
                     std::max(selection.anchor, selection.head)};
    if (markedRange) {
        target = *markedRange;
        // The composition ends here: its range is copied to target first and cleared before the
        // edit replaces those bytes.
        markedRange.reset();
    }
    applyEdit(target, bytes, undoCap, operationBytes, confirmIfTooLarge);
}

void TextInteraction::type(const std::string& text) {
    // Text with a line break is an edit of its own (which ends the run):
    // lines typed one after another undo one at a time.
    if (text.find_first_of("\r\n") != std::string::npos) {
        insert(text);
        return;
    }
    // The step is opened before the insert and closed after it, with typing_ set in between, so
    // the edit made inside counts as typed. An early return added between these calls would leave
    // the step open.
    document.history().beginTypedStep(typist_);
    typing_ = true;
    insert(text);
    typing_ = false;
    document.history().endTypedStep();
}

// Returns true when the byte has been dealt with and insert must stop, and false when insert
// should carry on with it as plain text. Read-only documents, marked text and several carets are
// all declined up front.
bool TextInteraction::handleAutoClose(uint8_t b) {
    if (!autoCloseEnabled || markedRange || !secondarySelections.empty() || document.isReadOnly())
        return false;
    const auto pieces = pieceSnapshot();
    // Overtype the closer we inserted ourselves.
    if (autoClosedCloserOffset && selection.isCaret() &&
        selection.head == *autoClosedCloserOffset && selection.head < pieces.totalLength &&
        pieces.byte(selection.head) == b && isCloser(b)) {
        // Typing ( at offset 5 leaves the caret and the remembered closer at 6. Typing ) there
        // just moves the caret to 7. The offset is cleared so that one closer is stepped over
        // once.
        autoClosedCloserOffset.reset();
        setSelection({selection.head + 1, selection.head + 1}, true);
        return true;
    }
    auto closer = closerFor(b);
    if (!closer) return false;
    const uint64_t lo = std::min(selection.anchor, selection.head);
    const uint64_t hi = std::max(selection.anchor, selection.head);
    if (b == '"' || b == '\'') {
        if (b == '\'' && !autoCloseSingleQuote) return false;
        // A quote straight after a word byte is more likely an apostrophe or a closing quote, so
        // no pair is made: the ' in don't stays single.
        if (lo > 0) {
            auto before = pieces.byte(lo - 1);
            if (before && isQuoteWordByte(*before)) return false;
        }
    }
    if (lo == hi) {
        const std::array<uint8_t, 2> pair{b, *closer};
        // The flag covers both the edit and the caret move, marking them as auto-close's own
        // changes. The closer's offset is recorded after them, and only if the edit was applied.
        isAdjustingAutoClose = true;
        if (applyEdit({lo, lo}, pair, 0, 0, true)) {
            setSelection({lo + 1, lo + 1}, true);
            autoClosedCloserOffset = lo + 1;
        }
        isAdjustingAutoClose = false;
        // True even when the edit was refused, so insert does not try the same byte a second time.
        return true;
    }
    // Wrap the selection in the pair, as one undo step.
    const int64_t cap = operationUndoCap();
    // Both sites use offsets from before the edit. Wrapping 10 to 14 inserts at 10 and at 14; the
    // text then sits at 11 to 15, which is the range selected below.
    std::vector<storage::PieceTable::BulkEditSite> sites{{{lo, lo}, {b}}, {{hi, hi}, {*closer}}};
    const auto outcome =
        document.applyLineEdits(sites, kWrapSelectionName, selection,
                                document::UndoPreflight{cap, 2 * (1 + kPerSiteUndoOverhead)});
    if (!outcome.applied) return false;
    // The saved selections hold offsets from before the two insertions and would no longer match
    // the text.
    smartSelectionStack.clear();
    isAdjustingAutoClose = true;
    setSelection({lo + 1, hi + 1}, true);
    isAdjustingAutoClose = false;
    notifyEdited();
    return true;
}

// Goes straight to applyEdit or insertAtCursors, since a line ending needs neither the encoding
// step nor the auto-close check in insert.
void TextInteraction::insertNewline() {
    const std::string ending = lineEndingBytes();
    if (secondarySelections.empty()) {
        applyEdit({std::min(selection.anchor, selection.head),
                   std::max(selection.anchor, selection.head)},
                  ending, 0, 0, true);
    } else {
        insertAtCursors(bytesOf(ending), 0, 0, true);
    }
}

// Tab has three meanings, tried in order: go to the next waiting snippet stop, expand the snippet
// named before the caret, or insert a tab character.
void TextInteraction::insertTab() {
    if (!snippetStopGroups.empty()) {
        // Taking the group out of the queue makes each press advance by one stop. Once the queue
        // is empty, Tab gets its other meanings back.
        std::vector<Selection> group = snippetStopGroups.takeFront();
        isAdjustingSnippet = true;
        setSelections(std::move(group), 0);
        isAdjustingSnippet = false;
        return;
    }
    if (secondarySelections.empty() && selection.isCaret() && expandSnippetAtCaret()) return;
    static constexpr std::array<uint8_t, 1> kTab{'\t'};
    if (!secondarySelections.empty()) {
        insertAtCursors(kTab, 0, 0, true);
    } else {
        applyEdit({std::min(selection.anchor, selection.head),
                   std::max(selection.anchor, selection.head)},
                  kTab, 0, 0, true);
    }
}

// False means nothing was expanded, and insertTab then inserts a plain tab. Without a pane the
// lookup goes ahead with no language.
bool TextInteraction::expandSnippetAtCaret() {
    if (document.isReadOnly() || markedRange || !snippets) return false;
    auto prefix = completionPrefix();
    if (!prefix) return false;
    std::optional<std::string> language;
    if (auto pane = geometry()) language = pane->syntaxLanguageIdentifier();
    auto found = snippets->snippet(prefix->first, language);
    if (!found) return false;
    // The prefix's range is passed on so that the snippet replaces the typed trigger instead of
    // following it.
    return insertSnippet(*found, prefix->second);
}

bool TextInteraction::insertSnippet(const Snippet& snippet, ByteRange replacing) {
    if (document.isReadOnly() || !snippets) return false;
    const std::string clip = clipboard ? clipboard->plainText().value_or("") : std::string();
    const ExpandedSnippet expanded = snippets->expand(snippet, document.displayName(), clip);
    // The stops are worked out only after the edit has been applied, because their offsets mean
    // nothing if the text was refused.
    if (!applyEdit(replacing, expanded.text, 0, 0, true)) return false;
    std::vector<std::vector<Selection>> groups;
    std::optional<int64_t> previousIndex;
    for (const auto& stop : expanded.stops) {
        // Stop ranges count from the start of the expanded text. With the snippet placed at 20, a
        // stop at 4 to 8 becomes 24 to 28.
        const Selection place{replacing.lower + stop.range.lower,
                              replacing.lower + stop.range.upper};
        // Neighbouring stops with the same index form one group and are selected together, so
        // typing fills them all. Indices 1, 1, 2 give two groups. Equal indices that are not
        // adjacent would end up in separate groups.
        if (previousIndex && *previousIndex == stop.index && !groups.empty()) {
            groups.back().push_back(place);
        } else {
            groups.push_back({place});
        }
        previousIndex = stop.index;
    }
    if (groups.empty()) return true;
    // The first group is selected right away, so only the later ones are queued for insertTab.
    // This also replaces any stops left from an earlier snippet.
    snippetStopGroups = SnippetStopGroups::Groups(std::make_move_iterator(groups.begin() + 1),
                                                  std::make_move_iterator(groups.end()));
    isAdjustingSnippet = true;
    setSelections(std::move(groups.front()), 0);
    isAdjustingSnippet = false;
    return true;
}

// The pane's width wins when there is one. Otherwise a stored 0 gives 4, and other values are held
// between 1 and 16, so 40 becomes 16. The result is at least 1 on each path.
int64_t TextInteraction::tabWidth() const {
    if (auto pane = geometry()) return std::max<int64_t>(pane->tabWidthColumns(), 1);
    const int64_t stored = platform::UserDefaults::standard().integerForKey("TavrinTabWidth");
    if (stored == 0) return 4;
    return std::clamp<int64_t>(stored, 1, 16);
}

bool TextInteraction::shiftSelectedLines(bool indent) {
    if (document.isReadOnly() || !secondarySelections.empty()) return false;
    const auto snap = document.snapshot();
    const auto& lines = snap.lines();
    const auto& pieces = snap.pieces();
    const uint64_t lo = std::min(selection.anchor, selection.head);
    const uint64_t hi = std::max(selection.anchor, selection.head);
    auto first = lines.line(lo);
    if (!first) return false;
    int64_t last = *first;
    if (lo < hi) last = lines.line(hi - 1).value_or(*first);
    last = std::max(last, *first);

    const search::FilterProjection* filter = nullptr;
    auto pane = geometry();
    if (pane) filter = pane->filterProjection();
    const int64_t width = tabWidth();
    std::vector<storage::PieceTable::BulkEditSite> sites;
    int64_t delta = 0;
    for (int64_t line = *first; line <= last; ++line) {
        // Lines hidden by the filter are left unchanged even when they lie inside the selection.
        if (filter && !filter->isVisible(line)) continue;
        auto start = lines.lineStart(line);
        if (!start) continue;
        if (indent) {
            // Sites keep their snapshot offsets and are not shifted for the tabs added before
            // them. Only delta tracks the total change in length.
            sites.push_back({{*start, *start}, {'\t'}});
            delta += 1;
            continue;
        }
        uint64_t end = 0;
        if (auto e = lines.lineEnd(line)) {
            end = *e;
        } else {
            end = pieces.totalLength;
        }
        // Reads at most one indent's width and stops at the line's end, so spaces of the next line
        // are not counted.
        const auto window =
            pieces.bytes({*start, std::min(*start + static_cast<uint64_t>(width), end)});
        uint64_t remove = 0;
        // Removes one leading tab or up to a tab width of spaces. At width 4, six spaces lose
        // four, two spaces lose two, and a tab loses just itself.
        if (!window.empty() && window[0] == '\t') {
            remove = 1;
        } else {
            while (remove < window.size() && window[remove] == ' ') ++remove;
        }
        if (remove == 0) continue;
        sites.push_back({{*start, *start + remove}, {}});
        delta -= static_cast<int64_t>(remove);
    }
    // Outdenting lines that have no indent counts as handled, while an indent that found no line
    // to change reports false.
    if (sites.empty()) return !indent;

    // Both edges are read from the snapshot taken before the edit. The first line's start does not
    // move, as every change is at or after it, and the last line's end moves by delta.
    const uint64_t firstStart = lines.lineStart(*first).value_or(lo);
    const uint64_t lastEnd = lines.lineEnd(last).value_or(pieces.totalLength);
    const auto outcome = document.applyLineEdits(sites, indent ? kIndentName : kOutdentName,
                                                 selection, std::nullopt);
    if (!outcome.applied) return false;
    smartSelectionStack.clear();
    // With three lines covering 0 to 12, indenting gives a delta of 3 and selects 0 to 15. The max
    // keeps the end from falling before the start.
    const int64_t newEnd =
        std::max(static_cast<int64_t>(lastEnd) + delta, static_cast<int64_t>(firstStart));
    setSelection({firstStart, static_cast<uint64_t>(newEnd)}, true);
    notifyEdited();
    return true;
}

}  // namespace tavrin::editor
