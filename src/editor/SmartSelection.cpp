/*
 * Grows a selection step by step over a window of the document's bytes. nextSmartSelection tries
 * the candidate functions from word to paragraph, takes the first result that strictly contains
 * the selection, and falls back to the whole document range. Candidates receive document offsets
 * and the window's base, work on window indexes and return document offsets. They see nothing
 * outside the window, so a line or paragraph running past it is cut at its edge. No state is kept:
 * further growth comes from passing the result back in.
 */
#include "editor/SmartSelection.h"

#include <algorithm>
#include <array>
#include <vector>

#include "editor/TextInteraction.h"

namespace tavrin::editor {

namespace {

bool isJoiner(uint8_t b) {
    return b == '-' || b == '.' || b == '/';
}
bool isLineBreak(uint8_t b) {
    return b == '\n' || b == '\r';
}

// The selection's ends made window-relative (clamped into the window).
struct Window {
    // For lo <= hi, l <= h <= n holds. h is exclusive, so l == h means a caret.
    size_t l = 0;
    size_t h = 0;
    size_t n = 0;
};

// With base 100 and 50 bytes, offset 90 becomes 0, 120 becomes 20 and 200 becomes 50. Testing
// against base first keeps the unsigned subtraction from wrapping.
Window relative(uint64_t lo, uint64_t hi, uint64_t base, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    auto rel = [&](uint64_t v) -> size_t {
        if (v <= base) return 0;
        return static_cast<size_t>(std::min<uint64_t>(v - base, n));
    };
    return {rel(lo), rel(hi), n};
}

ByteRange absolute(uint64_t base, size_t s, size_t e) {
    return {base + s, base + e};
}

// A candidate is taken when it contains the selection, differs from it and
// is not empty.
bool qualifies(size_t s, size_t e, const Window& w) {
    return s <= w.l && e >= w.h && !(s == w.l && e == w.h) && s < e;
}

size_t lineStartBefore(std::span<const uint8_t> bytes, size_t at) {
    while (at > 0 && !isLineBreak(bytes[at - 1])) --at;
    return at;
}

}  // namespace

// A joiner counts only with a word byte on its far side: in "a-b" index 2 passes, in "--b" it does
// not.
bool hasJoinerBefore(size_t index, std::span<const uint8_t> in) {
    return index >= 2 && index <= in.size() && isJoiner(in[index - 1]) && isWordByte(in[index - 2]);
}

// The mirror test to the right, which leaves out a full stop followed by a space.
bool hasJoinerAfter(size_t index, std::span<const uint8_t> in) {
    return index + 1 < in.size() && isJoiner(in[index]) && isWordByte(in[index + 1]);
}

std::optional<ByteRange> smartWordCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                            std::span<const uint8_t> bytes) {
    const Window w = relative(lo, hi, base, bytes);
    if (w.n == 0) return std::nullopt;
    // At the window's end no byte lies to the right, so the last one stands in: in "abc" a caret
    // at 3 still finds {0, 3}. Elsewhere the byte right of the caret decides.
    const size_t p = w.l == w.n ? w.n - 1 : w.l;
    if (w.h < p || !isWordByte(bytes[p])) return std::nullopt;
    // A word holds the selection only when the selection is word bytes.
    for (size_t i = p; i < w.h; ++i)
        if (!isWordByte(bytes[i])) return std::nullopt;
    size_t start = p;
    while (start > 0 && isWordByte(bytes[start - 1])) --start;
    size_t end = std::max(w.h, start);
    while (end < w.n && isWordByte(bytes[end])) ++end;
    return absolute(base, start, end);
}

// Starts from the word around the selection, or from the selection itself when there is none, and
// spreads over joined words. In "src/a-b.c" a caret on "a" gives the whole string, {0, 9}.
std::optional<ByteRange> smartTokenCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                             std::span<const uint8_t> bytes) {
    const Window w = relative(lo, hi, base, bytes);
    size_t s = w.l;
    size_t e = w.h;
    if (auto word = smartWordCandidate(lo, hi, base, bytes)) {
        s = static_cast<size_t>(word->lower - base);
        e = static_cast<size_t>(word->upper - base);
    } else if (w.l == w.h) {
        return std::nullopt;
    }
    // Without a joiner directly at s the left end stays put, even where the selection cuts through
    // a word.
    if (hasJoinerBefore(s, bytes)) {
        while (true) {
            if (s > 0 && isWordByte(bytes[s - 1])) {
                --s;
            } else if (hasJoinerBefore(s, bytes)) {
                --s;
            } else {
                break;
            }
        }
    }
    if (hasJoinerAfter(e, bytes)) {
        while (true) {
            if (e < w.n && isWordByte(bytes[e])) {
                ++e;
            } else if (hasJoinerAfter(e, bytes)) {
                ++e;
            } else {
                break;
            }
        }
    }
    return absolute(base, s, e);
}

std::optional<ByteRange> smartQuoteCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                             std::span<const uint8_t> bytes) {
    const Window w = relative(lo, hi, base, bytes);
    const size_t lineStart = lineStartBefore(bytes, w.l);
    size_t lineEnd = w.h;
    while (lineEnd < w.n && !isLineBreak(bytes[lineEnd])) ++lineEnd;
    // Quotes are paired from the line's start, so that an opening quote is told from a closing
    // one. Double quotes are tried first, and a later kind is reached only if no pair of the
    // earlier one enlarges the selection.
    for (uint8_t quote : {uint8_t('"'), uint8_t('\''), uint8_t('`')}) {
        std::optional<std::pair<size_t, size_t>> taken;
        std::optional<size_t> open;
        for (size_t i = lineStart; i < lineEnd; ++i) {
            if (bytes[i] != quote) continue;
            if (!open) {
                open = i;
                continue;
            }
            if (*open <= w.l && i + 1 >= w.h) taken = std::pair{*open, i};
            open.reset();
        }
        if (!taken) continue;
        const auto [a, b] = *taken;
        // In `a "b c" d` a caret at 4 first gives the contents {3, 6}; with those selected, the
        // next call gives {2, 7}, quotes included.
        if (qualifies(a + 1, b, w)) return absolute(base, a + 1, b);
        if (qualifies(a, b + 1, w)) return absolute(base, a, b + 1);
    }
    return std::nullopt;
}

std::optional<ByteRange> smartBracketCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                               std::span<const uint8_t> bytes) {
    const Window w = relative(lo, hi, base, bytes);
    static constexpr std::array<std::pair<uint8_t, uint8_t>, 3> kPairs{
        {{'(', ')'}, {'[', ']'}, {'{', '}'}}};
    std::optional<std::pair<size_t, size_t>> best;
    for (const auto& [opener, closer] : kPairs) {
        std::optional<size_t> open;
        int64_t depth = 0;
        // depth skips balanced pairs on the way out. In "(a(b)c)" a caret at 5 passes over "(b)"
        // and finds the opener at 0. Each bracket kind is matched without regard to the others.
        for (size_t i = w.l; i > 0; --i) {
            const uint8_t b = bytes[i - 1];
            if (b == closer) {
                ++depth;
            } else if (b == opener) {
                if (depth == 0) {
                    open = i - 1;
                    break;
                }
                --depth;
            }
        }
        if (!open) continue;
        std::optional<size_t> close;
        depth = 0;
        for (size_t i = w.h; i < w.n; ++i) {
            const uint8_t b = bytes[i];
            if (b == opener) {
                ++depth;
            } else if (b == closer) {
                if (depth == 0) {
                    close = i;
                    break;
                }
                --depth;
            }
        }
        if (!close) continue;
        // Of the kinds that enclose the selection, the pair with the shortest contents wins.
        if (!best || *close - (*open + 1) < best->second - (best->first + 1))
            best = std::pair{*open, *close};
    }
    if (!best) return std::nullopt;
    const auto [a, b] = *best;
    // An empty pair has no contents to select, so a caret inside "()" goes straight to the
    // brackets.
    if (qualifies(a + 1, b, w)) return absolute(base, a + 1, b);
    if (qualifies(a, b + 1, w)) return absolute(base, a, b + 1);
    return std::nullopt;
}

std::optional<ByteRange> smartLineCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                            std::span<const uint8_t> bytes) {
    const Window w = relative(lo, hi, base, bytes);
    const size_t start = lineStartBefore(bytes, w.l);
    // Stays at the window's end when no line break follows the selection.
    size_t end = w.n;
    if (w.h > w.l && isLineBreak(bytes[w.h - 1])) {
        // The selection already ends with its last line's terminator.
        end = w.h;
    } else if (w.h < w.n) {
        size_t i = w.h;
        while (i < w.n && !isLineBreak(bytes[i])) ++i;
        // The terminator belongs to the line, and "\r\n" is taken whole: in "ab\r\ncd" a caret at
        // 1 gives {0, 4}.
        if (i < w.n)
            end = (bytes[i] == '\r' && i + 1 < w.n && bytes[i + 1] == '\n') ? i + 2 : i + 1;
    }
    return absolute(base, start, end);
}

std::optional<ByteRange> smartParagraphCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                                 std::span<const uint8_t> bytes) {
    const Window w = relative(lo, hi, base, bytes);
    size_t start = lineStartBefore(bytes, w.l);
    while (start > 0) {
        // The line before `start`: step back over its terminator.
        size_t t = start - 1;
        if (bytes[t] == '\n' && t > 0 && bytes[t - 1] == '\r') --t;
        const size_t previous = lineStartBefore(bytes, t);
        // A blank line is one whose first byte is a line break; a line of spaces does not end the
        // paragraph.
        if (isLineBreak(bytes[previous])) break;
        start = previous;
    }
    // The end falls before the next blank line but after the last text line's terminator:
    // "a\nb\n\nc" from a caret at 0 gives {0, 4}.
    size_t end = w.n;
    size_t pos = w.h;
    while (pos < w.n) {
        size_t i = pos;
        while (i < w.n && !isLineBreak(bytes[i])) ++i;
        if (i >= w.n) break;
        const size_t next =
            (bytes[i] == '\r' && i + 1 < w.n && bytes[i + 1] == '\n') ? i + 2 : i + 1;
        if (next >= w.n) break;
        if (isLineBreak(bytes[next])) {
            end = next;
            break;
        }
        pos = next;
    }
    return absolute(base, start, end);
}

std::optional<ByteRange> nextSmartSelection(uint64_t lo, uint64_t hi, uint64_t base,
                                            std::span<const uint8_t> bytes, uint64_t documentStart,
                                            uint64_t documentEnd) {
    // Candidates may return the selection unchanged, or clamped when it reaches outside the
    // window; this test on the unclamped offsets rejects both.
    auto takes = [&](const std::optional<ByteRange>& c) {
        return c && c->lower <= lo && c->upper >= hi && !(c->lower == lo && c->upper == hi) &&
               c->lower < c->upper;
    };
    using Level =
        std::optional<ByteRange> (*)(uint64_t, uint64_t, uint64_t, std::span<const uint8_t>);
    // The order decides, not the size: with x selected in `"f(x)"`, the quote's contents f(x) come
    // before the brackets around x.
    for (Level level : {smartWordCandidate, smartTokenCandidate, smartQuoteCandidate,
                        smartBracketCandidate, smartLineCandidate, smartParagraphCandidate}) {
        auto candidate = level(lo, hi, base, bytes);
        if (takes(candidate)) return candidate;
    }
    // Gives none once the whole document is selected or when it is empty.
    std::optional<ByteRange> document = ByteRange{documentStart, documentEnd};
    if (takes(document)) return document;
    return std::nullopt;
}

}  // namespace tavrin::editor
