// Auto-closed brackets and quotes (with overtype and "Wrap Selection"), the
// Return key in the document's line ending, Tab with snippets and snippet
// stops, and indenting and outdenting the selected lines.

#include "editor/SmartTyping.h"

#include <algorithm>
#include <array>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "search/FilterProjection.h"

namespace tavrin::editor {

// Quotes are their own closers, so handleAutoClose() has to test for overtyping before it looks
// here; otherwise a closing quote would open a new pair.
std::optional<uint8_t> SmartTyping::closerFor(uint8_t opener) {
    switch (opener) {
        case '(':
            return ')';
        case '[':
            return ']';
        case '{':
            return '}';
        case '"':
            return '"';
        case '\'':
            return '\'';
        default:
            return std::nullopt;
    }
}

namespace {

// Holds exactly the bytes closerFor() can return.
bool isCloser(uint8_t byte) {
    return byte == ')' || byte == ']' || byte == '}' || byte == '"' || byte == '\'';
}

// ASCII only, unlike isWordByte(): a quote typed after a byte from 0x80 up, such as the end of an
// accented letter, is still paired.
bool isQuoteWordByte(uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_';
}

}  // namespace

// Tries overtyping, then inserting a pair, then wrapping. Marked text, several cursors or a
// read-only document leave the byte to ordinary insertion.
bool SmartTyping::handleAutoClose(uint8_t b) {
    if (!autoCloseEnabled_ || text_.composition().markedRange() ||
        !text_.secondarySelections.empty() || text_.document.isReadOnly())
        return false;
    const auto pieces = text_.boundaries().pieceSnapshot();
    // Overtype the closer we inserted ourselves.
    if (autoClosedCloser_ && text_.selection.isCaret() &&
        text_.selection.head == *autoClosedCloser_ && text_.selection.head < pieces.totalLength &&
        pieces.byte(text_.selection.head) == b && isCloser(b)) {
        autoClosedCloser_.reset();
        text_.setSelection({text_.selection.head + 1, text_.selection.head + 1}, true);
        return true;
    }
    auto closer = closerFor(b);
    if (!closer) return false;
    const uint64_t lo = std::min(text_.selection.anchor, text_.selection.head);
    const uint64_t hi = std::max(text_.selection.anchor, text_.selection.head);
    if (b == '"' || b == '\'') {
        if (b == '\'' && !autoCloseSingleQuote_) return false;
        // A quote right after a word byte is taken as an apostrophe or a closing quote, as in
        // don't, and is not paired. The test looks before lo, so it also stops a selection from
        // being wrapped.
        if (lo > 0) {
            auto before = pieces.byte(lo - 1);
            if (before && isQuoteWordByte(*before)) return false;
        }
    }
    if (lo == hi) {
        const std::array<uint8_t, 2> pair{b, *closer};
        // While this is set, forgetAutoClosedCloser() does nothing, so notices from our own edit
        // and caret move do not discard the record of the closer.
        adjustingAutoClose_ = true;
        if (text_.applyEdit({lo, lo}, pair, 0, 0, true)) {
            text_.setSelection({lo + 1, lo + 1}, true);
            autoClosedCloser_ = lo + 1;
        }
        adjustingAutoClose_ = false;
        return true;
    }
    // Wrap the selection in the pair, as one undo step.
    const int64_t cap = text_.document.history().prepareOperationUndoCap();
    // Both sites use offsets from before the edit. Wrapping 3 to 7 inserts at 3 and at 7; the
    // opener then shifts the wrapped text to 4 to 8, which is the lo + 1 and hi + 1 selected
    // below.
    std::vector<storage::PieceTable::BulkEditSite> sites{{{lo, lo}, {b}}, {{hi, hi}, {*closer}}};
    // The undo estimate counts one inserted byte plus the fixed overhead for each of the two
    // sites.
    const auto outcome = text_.document.applyLineEdits(
        sites, kWrapSelectionName, text_.selection,
        document::UndoPreflight{cap, 2 * (1 + TextInteraction::kPerSiteUndoOverhead)});
    if (!outcome.applied) return false;
    // This edit goes to the document directly rather than through applyEdit, so the stale
    // expansions are dropped and notifyEdited() is called here.
    text_.smartSelector().forgetExpansions();
    adjustingAutoClose_ = true;
    text_.setSelection({lo + 1, hi + 1}, true);
    adjustingAutoClose_ = false;
    text_.notifyEdited();
    return true;
}

bool SmartTyping::deleteAutoClosedPair(uint64_t caret) {
    // The recorded offset is always an insertion point plus one, so a caret equal to it is at
    // least 1 and caret - 1 cannot wrap.
    if (!autoClosedCloser_ || *autoClosedCloser_ != caret ||
        caret >= text_.boundaries().totalLength())
        return false;
    autoClosedCloser_.reset();
    const auto pieces = text_.boundaries().pieceSnapshot();
    auto before = pieces.byte(caret - 1);
    auto at = pieces.byte(caret);
    // The bytes are read again and must still form a pair before both are deleted. With the caret
    // at 6 in the example of "()" at 5, the range removed is 5 to 7.
    const auto closer = before ? closerFor(*before) : std::nullopt;
    if (!closer || !at || *at != *closer) return false;
    text_.applyEdit({caret - 1, caret + 1}, std::span<const uint8_t>());
    return true;
}

void SmartTyping::insertNewline() {
    const std::string ending = text_.lineEndingBytes();
    if (text_.secondarySelections.empty()) {
        // A caret gives an empty range, so the same call inserts at a caret and replaces a
        // selection.
        text_.applyEdit({std::min(text_.selection.anchor, text_.selection.head),
                         std::max(text_.selection.anchor, text_.selection.head)},
                        ending, 0, 0, true);
    } else {
        text_.multiCursor().insertAtCursors(text_.bytesOf(ending), 0, 0, true);
    }
}

// Waiting snippet stops come first, then expanding a snippet at a lone caret, and a tab byte is
// inserted only when neither applies.
void SmartTyping::insertTab() {
    if (!snippetStops_.empty()) {
        // The group leaves the list as it is visited, so once the last one is taken Tab goes back
        // to its other uses.
        std::vector<Selection> group = snippetStops_.takeFront();
        text_.setSelections(std::move(group), 0);
        return;
    }
    if (text_.secondarySelections.empty() && text_.selection.isCaret() && expandSnippetAtCaret())
        return;
    static constexpr std::array<uint8_t, 1> kTab{'\t'};
    if (!text_.secondarySelections.empty()) {
        text_.multiCursor().insertAtCursors(kTab, 0, 0, true);
    } else {
        text_.applyEdit({std::min(text_.selection.anchor, text_.selection.head),
                         std::max(text_.selection.anchor, text_.selection.head)},
                        kTab, 0, 0, true);
    }
}

// Looks up the text before the caret as a snippet prefix, together with the pane's language when
// there is a pane. False makes insertTab() insert a plain tab.
bool SmartTyping::expandSnippetAtCaret() {
    if (text_.document.isReadOnly() || text_.composition().markedRange() || !text_.snippets)
        return false;
    auto prefix = text_.completionPrefix();
    if (!prefix) return false;
    std::optional<std::string> language;
    if (auto pane = text_.geometry()) language = pane->syntaxLanguageIdentifier();
    auto found = text_.snippets->snippet(prefix->first, language);
    if (!found) return false;
    return insertSnippet(*found, prefix->second);
}

bool SmartTyping::insertSnippet(const Snippet& snippet, ByteRange replacing) {
    if (text_.document.isReadOnly() || !text_.snippets) return false;
    const std::string clip =
        text_.clipboard ? text_.clipboard->plainText().value_or("") : std::string();
    const ExpandedSnippet expanded =
        text_.snippets->expand(snippet, text_.document.displayName(), clip);
    // The stops are placed only after this edit succeeds, because their offsets refer to the text
    // it produces.
    if (!text_.applyEdit(replacing, expanded.text, 0, 0, true)) return false;
    std::vector<std::vector<Selection>> groups;
    std::optional<int64_t> previousIndex;
    for (const auto& stop : expanded.stops) {
        // Stop ranges count from the start of the expanded text. With replacing.lower 40, a stop
        // at 4 to 9 lands at 44 to 49.
        const Selection place{replacing.lower + stop.range.lower,
                              replacing.lower + stop.range.upper};
        // Neighbouring stops with the same index form one group and are selected together. Indexes
        // 1, 1, 2 give two groups, but 1, 2, 1 would give three, so equal indexes must arrive side
        // by side.
        if (previousIndex && *previousIndex == stop.index && !groups.empty()) {
            groups.back().push_back(place);
        } else {
            groups.push_back({place});
        }
        previousIndex = stop.index;
    }
    if (groups.empty()) return true;
    // The first group is selected right away and the others wait for Tab. Moving from begin() + 1
    // leaves the front group intact for the call below.
    snippetStops_ = SnippetStopGroups::Groups(std::make_move_iterator(groups.begin() + 1),
                                              std::make_move_iterator(groups.end()));
    text_.setSelections(std::move(groups.front()), 0);
    return true;
}

// Gathers one edit per visible line from a single snapshot and applies them together, then selects
// the whole lines from first to last.
bool SmartTyping::shiftSelectedLines(bool indent) {
    if (text_.document.isReadOnly() || !text_.secondarySelections.empty()) return false;
    const auto snap = text_.document.snapshot();
    const auto& lines = snap.lines();
    const auto& pieces = snap.pieces();
    const uint64_t lo = std::min(text_.selection.anchor, text_.selection.head);
    const uint64_t hi = std::max(text_.selection.anchor, text_.selection.head);
    auto first = lines.line(lo);
    if (!first) return false;
    int64_t last = *first;
    // Looking up hi - 1 leaves out a line the selection only touches at its start. With lines
    // starting at 0, 10 and 20, selecting 0 to 20 shifts just the first two.
    if (lo < hi) last = lines.line(hi - 1).value_or(*first);
    last = std::max(last, *first);

    const search::FilterProjection* filter = nullptr;
    auto pane = text_.geometry();
    if (pane) filter = pane->filterProjection();
    const int64_t width = text_.tabWidth();
    std::vector<storage::PieceTable::BulkEditSite> sites;
    int64_t delta = 0;
    for (int64_t line = *first; line <= last; ++line) {
        if (filter && !filter->isVisible(line)) continue;
        auto start = lines.lineStart(line);
        if (!start) continue;
        if (indent) {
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
        // Limits an outdent to one tab width and to the line itself. At width 4, six leading
        // spaces lose four, two spaces before a tab lose two, and a leading tab goes alone.
        const auto window =
            pieces.bytes({*start, std::min(*start + static_cast<uint64_t>(width), end)});
        uint64_t remove = 0;
        if (!window.empty() && window[0] == '\t') {
            remove = 1;
        } else {
            while (remove < window.size() && window[remove] == ' ') ++remove;
        }
        if (remove == 0) continue;
        sites.push_back({{*start, *start + remove}, {}});
        delta -= static_cast<int64_t>(remove);
    }
    // An outdent with nothing to remove still counts as handled; an indent that found no line to
    // shift does not.
    if (sites.empty()) return !indent;

    // These offsets come from the snapshot taken before the edit. No site lies before firstStart,
    // so it stays valid, while the end moves by delta: indenting two lines that end at 20 gives
    // 22.
    const uint64_t firstStart = lines.lineStart(*first).value_or(lo);
    const uint64_t lastEnd = lines.lineEnd(last).value_or(pieces.totalLength);
    const auto outcome = text_.document.applyLineEdits(sites, indent ? kIndentName : kOutdentName,
                                                       text_.selection, std::nullopt);
    if (!outcome.applied) return false;
    text_.smartSelector().forgetExpansions();
    const int64_t newEnd =
        std::max(static_cast<int64_t>(lastEnd) + delta, static_cast<int64_t>(firstStart));
    text_.setSelection({firstStart, static_cast<uint64_t>(newEnd)}, true);
    text_.notifyEdited();
    return true;
}

}  // namespace tavrin::editor
