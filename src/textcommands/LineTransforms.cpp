// Splitting a target into lines and the whole-line transforms of the Text menu.

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "storage/HugePages.h"
#include "storage/TerminatorScanner.h"
#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

// The cast matters because `char` may be signed: a byte such as 0xC3 would then compare as
// negative and pass for ASCII. An empty string counts as ASCII.
bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    return true;
}

// ASCII bytes are already valid UTF-8, so they are copied as they stand and just the other lines
// pay for the repair.
std::string decodeLine(std::string_view bytes) {
    return isAscii(bytes) ? std::string(bytes) : unicode::repairUtf8(bytes);
}

// Puts separators between lines and none after the last; callers add the final break themselves.
// The reserved size counts one separator per line, so it is one separator more than the result
// needs.
std::string join(const Lines& lines, std::string_view separator) {
    size_t total = 0;
    for (const auto& l : lines) total += l.size() + separator.size();
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(lines[i]);
    }
    return out;
}

// Splitting drops the final break, so callers ask this of the original text to know whether to put
// one back. Either break byte counts, whatever the separator is.
bool endsWithBreak(std::string_view text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// Calls `line` with the bytes of each line of `text`: split at the
// separator's break byte (CR for "\r", LF otherwise; in "\r\n" mode a CR
// before the LF is dropped), no line after a final break.
template <typename Line>
void forEachLine(std::string_view text, std::string_view separator, Line&& line) {
    const char breakByte = separator == "\r" ? '\r' : '\n';
    const bool crlf = separator == "\r\n";
    size_t start = 0;
    while (start < text.size()) {
        const void* hit = std::memchr(text.data() + start, breakByte, text.size() - start);
        if (!hit) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        size_t end = at;
        // `end > start` keeps the look back inside the current line. For "a\r\nb", the LF is at 2
        // and `end` becomes 1, giving "a"; for a bare "\n" at the line's start there is nothing to
        // look back at.
        if (crlf && end > start && text[end - 1] == '\r') --end;
        line(text.substr(start, end - start));
        start = at + 1;
    }
    // Text after the last break is a line of its own and is passed on untouched, so a lone CR at
    // its end stays even in "\r\n" mode.
    if (start < text.size()) line(text.substr(start));
}

size_t lineCount(std::string_view text, std::string_view separator) {
    size_t n = 0;
    forEachLine(text, separator, [&](std::string_view) { ++n; });
    return n;
}

// The lines at `order` joined by the separator, and one more separator
// after the last when `finalBreak`: one buffer of the final size, filled
// by several threads when it is large.
std::string joinOrder(const LineViews& lines, std::span<const uint32_t> order,
                      std::string_view separator, bool finalBreak) {
    const size_t n = order.size();
    if (n == 0) return finalBreak ? std::string(separator) : std::string();
    constexpr size_t kPartBytes = 1 << 20;
    // Where each part's first line goes: the parts split the lines so that
    // each holds about kPartBytes.
    std::vector<size_t> partLine{0};
    std::vector<size_t> partOffset{0};
    size_t total = 0;
    size_t sinceCut = 0;
    for (size_t i = 0; i < n; ++i) {
        // The cut is tested before a line is added, so a part other than the last holds at least
        // kPartBytes and runs over by less than one line with its separator. A line is never
        // divided between parts.
        if (sinceCut >= kPartBytes) {
            partLine.push_back(i);
            partOffset.push_back(total);
            sinceCut = 0;
        }
        const size_t bytes = lines[order[i]].size() + separator.size();
        total += bytes;
        sinceCut += bytes;
    }
    // The closing entry lets part p run from partLine[p] to partLine[p + 1] without a special case
    // for the last one. `partOffset` has no such entry, as a part needs just its start.
    partLine.push_back(n);
    // Every line was counted with a separator. This cannot go below zero, since n is at least 1
    // here.
    if (!finalBreak) total -= separator.size();
    std::string out;
    // The buffer is handed over without being zeroed first, so the parts together must write all
    // `total` bytes. They write to disjoint ranges, which is why the threads need no lock.
    out.resize_and_overwrite(total, [&](char* data, size_t) {
        storage::adviseHugePages(data, total);
        const auto fill = [&](size_t part) {
            char* at = data + partOffset[part];
            for (size_t i = partLine[part]; i < partLine[part + 1]; ++i) {
                const auto line = lines[order[i]];
                std::memcpy(at, line.data(), line.size());
                at += line.size();
                if (i + 1 < n || finalBreak) {
                    std::memcpy(at, separator.data(), separator.size());
                    at += separator.size();
                }
            }
        };
        storage::forEachPartInParallel(partLine.size() - 1, fill);
        return total;
    });
    return out;
}

LineViews viewsOf(const Lines& lines) {
    return LineViews(lines.begin(), lines.end());
}

// The lines at `order` (each position at most once), moved out of `lines`.
Lines picked(Lines lines, const LineOrder& order) {
    Lines out;
    out.reserve(order.size());
    for (auto i : order) out.push_back(std::move(lines[i]));
    return out;
}

}  // namespace

Lines lines(std::string_view text, std::string_view separator) {
    Lines out;
    forEachLine(text, separator, [&](std::string_view line) { out.push_back(decodeLine(line)); });
    return out;
}

// The views point into `text`, which must outlive them, and their bytes are not repaired as those
// from lines() are.
LineViews lineViews(std::string_view text, std::string_view separator) {
    // Counted first: growing the array by doubling copies it and faults in
    // fresh pages several times over for millions of lines.
    const uint8_t breakByte = separator == "\r" ? '\r' : '\n';
    const size_t breaks = storage::countTerminators(reinterpret_cast<const uint8_t*>(text.data()),
                                                    text.size(), breakByte);
    LineViews out;
    // One more than the breaks, for a last line without one: "a\nb" has one break and two lines.
    // With this capacity the array never moves while it is filled, so the page calls below apply
    // to the memory really used.
    out.reserve(breaks + 1);
    storage::adviseHugePages(out.data(), out.capacity() * sizeof(std::string_view));
    storage::populatePages(out.data(), out.capacity() * sizeof(std::string_view));
    forEachLine(text, separator, [&](std::string_view line) { out.push_back(line); });
    return out;
}

// Lines are copied byte for byte, so ill-formed UTF-8 survives, unlike in transformLines. The
// operation returns positions into the views and may leave some out; if it keeps none, a text with
// a final break becomes a single separator.
std::string reorderLines(std::string_view text, std::string_view separator,
                         const LineOrderOperation& operation) {
    const auto views = lineViews(text, separator);
    const auto order = operation(views);
    return joinOrder(views, order, separator, endsWithBreak(text));
}

// Does the work of reorderLines without holding the text and the result side by side: the order is
// worked out on `text`, the buffer is released or reused, and the line bytes are fetched again
// through `reread`. That callback must return the same bytes at the same offsets, and must bear
// calls from several threads at once. A short read gives nullopt.
std::optional<std::string> reorderLinesRereading(std::string text, std::string_view separator,
                                                 const LineOrderOperation& operation,
                                                 const Reread& reread) {
    const bool finalBreak = endsWithBreak(text);
    // Where each line lies in the text (its view, kept as an offset from the
    // text's start once the text is let go) and where it goes in the result.
    const auto views = lineViews(text, separator);
    const auto base = reinterpret_cast<uintptr_t>(text.data());
    constexpr uint64_t kNotKept = UINT64_MAX;
    // Indexed by position in the text, the inverse of the order, so that the text can later be
    // read front to back while lines land anywhere in the result. There is one slot per line, so
    // the operation may name a position at most once.
    std::vector<uint64_t> placedAt;
    size_t total = 0;
    {
        // The order lives in this inner block so that its memory is gone before the result is
        // made.
        const auto order = operation(views);
        const size_t n = order.size();
        if (n == 0) return finalBreak ? std::string(separator) : std::string();
        placedAt.assign(views.size(), kNotKept);
        for (size_t k = 0; k < n; ++k) {
            placedAt[order[k]] = total;
            // For "b\na" sorted without a final break, "a" is placed at 0 and "b" at 2, and the
            // total is 3.
            total += views[order[k]].size() + (k + 1 < n || finalBreak ? separator.size() : 0);
        }
    }
    // From here on the views' pointers serve as numbers only. Once the text is let go or
    // overwritten they must not be read through.
    const auto from = [&](size_t i) { return reinterpret_cast<uintptr_t>(views[i].data()) - base; };
    // The order is known: the copy goes before the result is made. A result
    // of about the copy's size (a sort) is made in the copy's buffer, whose
    // bytes are not read again: fresh pages for hundreds of megabytes cost
    // more than filling them.
    std::string out;
    // Reuse needs a buffer large enough and a result at least about seven eighths of the text: for
    // 800 bytes, a total from 700 up to the capacity. A much smaller result gets its own
    // allocation instead of holding on to the large one.
    if (total <= text.capacity() && total >= text.size() - text.size() / 8) out = std::move(text);
    std::string().swap(text);
    bool complete = true;
    out.resize_and_overwrite(total, [&](char* data, size_t) {
        storage::adviseHugePages(data, total);
        // Parts of about kPartBytes of the text, each read a window at a time.
        constexpr uint64_t kPartBytes = 16 << 20;
        constexpr uint64_t kWindowBytes = 1 << 20;
        const size_t lines = views.size();
        // Parts are cut by distance in the text, not by result size, because reading is what they
        // share out. Lines that were left out still count towards that distance.
        std::vector<size_t> partLine{0};
        for (size_t i = 1; i < lines; ++i)
            if (from(i) - from(partLine.back()) >= kPartBytes) partLine.push_back(i);
        partLine.push_back(lines);
        std::atomic<bool> shortRead{false};
        storage::forEachPartInParallel(partLine.size() - 1, [&](size_t part) {
            std::vector<uint8_t> window;
            uint64_t windowFrom = 0;
            uint64_t windowTo = 0;
            // A part has at least one line, so this index is valid. `partEnd` keeps the read-ahead
            // from running into the next part's lines.
            const size_t lastLine = partLine[part + 1] - 1;
            const uint64_t partEnd = from(lastLine) + views[lastLine].size();
            for (size_t i = partLine[part]; i < partLine[part + 1]; ++i) {
                const uint64_t to = placedAt[i];
                if (to == kNotKept) continue;
                const uint64_t lineFrom = from(i);
                const size_t length = views[i].size();
                const uint64_t end = lineFrom + length;
                // Lines come in text order, so the window moves forward only. It restarts at the
                // line needed, which skips dropped lines beyond the old window. `max` with `end`
                // makes room for a line longer than kWindowBytes: one of 3 MiB gets a 3 MiB
                // window.
                if (end > windowTo) {
                    windowFrom = lineFrom;
                    windowTo = std::max(end, std::min(lineFrom + kWindowBytes, partEnd));
                    window.resize(windowTo - windowFrom);
                    // This ends the current part alone; the others may carry on. Their work is
                    // thrown away below, as the result would have unfilled bytes.
                    if (reread(windowFrom, window) < window.size()) {
                        shortRead = true;
                        return;
                    }
                }
                char* at = data + to;
                // An empty line before any window is read has no bytes to
                // copy (and the window no storage to copy them from).
                if (length > 0) std::memcpy(at, window.data() + (lineFrom - windowFrom), length);
                // A separator follows every line but the result's last, and
                // that one too after a final break.
                if (to + length < total)
                    std::memcpy(at + length, separator.data(), separator.size());
            }
        });
        complete = !shortRead;
        return total;
    });
    if (!complete) return std::nullopt;
    return out;
}

// Treats several blocks as one run of lines, then deals the reordered lines back so that each
// block keeps its line count. Sorting "c\na\n" and "b\n" gives "a\nb\n" and "c\n".
std::optional<std::vector<std::string>> reorderBlockTexts(
    const std::vector<std::string>& blockTexts, std::string_view separator,
    const LineOrderOperation& operation) {
    std::vector<std::string> out;
    if (blockTexts.size() == 1) {
        // Not `std::vector{...}`: an initializer list is copied from, and
        // the text can be hundreds of megabytes.
        out.push_back(reorderLines(blockTexts[0], separator, operation));
        return out;
    }
    std::vector<size_t> counts;
    size_t total = 0;
    std::string all;
    for (const auto& t : blockTexts) {
        // Counted per block before joining. A block without a final break, unless it is the last,
        // would fuse with the next one in `all`, and the count check below would then fail for an
        // operation that keeps every line.
        counts.push_back(lineCount(t, separator));
        total += counts.back();
        all += t;
    }
    const auto views = lineViews(all, separator);
    const auto order = operation(views);
    // With several blocks there is no telling which one lost or gained a line, so such operations
    // are refused. The single block above has no such limit.
    if (order.size() != total) return std::nullopt;
    size_t next = 0;
    for (size_t b = 0; b < blockTexts.size(); ++b) {
        out.push_back(joinOrder(views, std::span(order).subspan(next, counts[b]), separator,
                                endsWithBreak(blockTexts[b])));
        next += counts[b];
    }
    return out;
}

// `resultLines` hands the separate lines back beside the joined text; transformBlockTexts needs
// them to deal lines out to blocks.
std::string transformLines(std::string_view text, std::string_view separator, Lines& resultLines,
                           const LineOperation& operation) {
    resultLines = operation(lines(text, separator));
    std::string out = join(resultLines, separator);
    if (endsWithBreak(text)) out.append(separator);
    return out;
}

std::string transformBlocks(std::string_view text, std::string_view separator,
                            const LineOperation& operation) {
    Lines result;
    return transformLines(text, separator, result, operation);
}

std::optional<std::vector<std::string>> transformBlockTexts(
    const std::vector<std::string>& blockTexts, std::string_view separator,
    const LineOperation& operation) {
    std::vector<std::string> out;
    if (blockTexts.size() == 1) {
        out.push_back(transformBlocks(blockTexts[0], separator, operation));
        return out;
    }
    std::vector<size_t> counts;
    size_t total = 0;
    std::string all;
    for (const auto& t : blockTexts) {
        counts.push_back(lines(t, separator).size());
        total += counts.back();
        all += t;
    }
    Lines result;
    transformLines(all, separator, result, operation);
    if (result.size() != total) return std::nullopt;
    size_t next = 0;
    for (size_t b = 0; b < blockTexts.size(); ++b) {
        // The ranges taken for the blocks do not overlap, so moving the strings out of `result` is
        // sound. The count check above keeps the last range within bounds.
        Lines part(
            std::make_move_iterator(result.begin() + static_cast<ptrdiff_t>(next)),
            std::make_move_iterator(result.begin() + static_cast<ptrdiff_t>(next + counts[b])));
        next += counts[b];
        std::string text = join(part, separator);
        if (endsWithBreak(blockTexts[b])) text.append(separator);
        out.push_back(std::move(text));
    }
    return out;
}

// Unlike lines(), this needs no separator: any of the breaks tested below ends a line, even when
// they are mixed. Bytes are kept unrepaired, and a final break adds no empty line.
Lines unicodeLines(std::string_view text) {
    Lines out;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = i;
        const char32_t cp = unicode::nextCodePoint(text, i);
        if (cp == U'\n' || cp == U'\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            out.push_back(std::string(text.substr(start, at - start)));
            // CR LF is one break; without this step "a\r\nb" would yield an empty line between "a"
            // and "b".
            if (cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
            start = i;
        }
    }
    if (start < text.size()) out.push_back(std::string(text.substr(start)));
    return out;
}

Lines reverseLines(Lines lines) {
    std::reverse(lines.begin(), lines.end());
    return lines;
}

namespace {

// The canonical keys of the lines: views of the lines themselves when they
// are already composed (nearly always), else of a composed copy kept in
// `store`.
std::vector<std::string_view> canonicalKeys(const LineViews& lines,
                                            std::deque<std::string>& store) {
    std::vector<std::string_view> keys;
    keys.reserve(lines.size());
    for (const auto& l : lines) {
        if (isAscii(l)) {
            keys.emplace_back(l);
            continue;
        }
        std::string composed = unicode::nfc(l);
        if (composed == l) {
            keys.emplace_back(l);
        } else {
            store.push_back(std::move(composed));
            keys.emplace_back(store.back());
        }
    }
    return keys;
}

}  // namespace

Lines deleteDuplicateLines(Lines lines) {
    const auto order = firstOccurrences(viewsOf(lines));
    return picked(std::move(lines), order);
}

// Returns ascending positions of the first line of each canonically equal group. A composed and a
// decomposed "é" count as the same line, and the one that comes first is kept with its own bytes.
LineOrder firstOccurrences(const LineViews& lines) {
    std::deque<std::string> store;
    const auto keys = canonicalKeys(lines, store);
    const size_t n = keys.size();
    // The keys' hashes first, by several threads; then one pass over an
    // open-addressing table of the first positions seen, compared by hash
    // before bytes.
    std::vector<uint64_t> hashes(n);
    constexpr size_t kHashRun = 65'536;
    // Rounded up so that a partial last run is covered: 100,000 lines make two runs, the second
    // ending at `n`. No lines make no runs.
    storage::forEachPartInParallel((n + kHashRun - 1) / kHashRun, [&](size_t run) {
        const size_t end = std::min(n, (run + 1) * kHashRun);
        for (size_t i = run * kHashRun; i < end; ++i)
            hashes[i] = std::hash<std::string_view>{}(keys[i]);
    });
    constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    // The size is a power of two, so `& mask` replaces a division, and at least twice the line
    // count. 100 lines give 256 slots. With half the table free, the probe below always reaches an
    // empty slot and ends.
    const size_t mask = std::bit_ceil(std::max<size_t>(16, n * 2)) - 1;
    std::vector<uint32_t> slots(mask + 1, kEmpty);
    LineOrder order;
    for (size_t i = 0; i < n; ++i) {
        size_t slot = hashes[i] & mask;
        bool seen = false;
        for (; slots[slot] != kEmpty; slot = (slot + 1) & mask) {
            const uint32_t first = slots[slot];
            if (hashes[first] == hashes[i] && keys[first] == keys[i]) {
                seen = true;
                break;
            }
        }
        if (seen) continue;
        slots[slot] = static_cast<uint32_t>(i);
        order.push_back(static_cast<uint32_t>(i));
    }
    return order;
}

Lines keepDuplicateLines(Lines lines) {
    std::deque<std::string> store;
    const auto keys = canonicalKeys(viewsOf(lines), store);
    std::unordered_map<std::string_view, uint64_t> counts;
    counts.reserve(lines.size());
    for (const auto& k : keys) ++counts[k];
    std::vector<uint8_t> keep(lines.size(), 0);
    // Every decision is made before any line is moved. The keys may view the lines' own bytes, and
    // moving a string can change or carry off those bytes, which would spoil later lookups.
    for (size_t i = 0; i < lines.size(); ++i) keep[i] = counts[keys[i]] >= 2;
    Lines out;
    for (size_t i = 0; i < lines.size(); ++i)
        if (keep[i]) out.push_back(std::move(lines[i]));
    return out;
}

Lines removeEmptyLines(Lines lines) {
    Lines out;
    for (auto& l : lines)
        if (!unicode::allWhiteSpace(l)) out.push_back(std::move(l));
    return out;
}

// Bounds 0 and 1 both give 0 without drawing. For the rest, `limit` is a multiple of `bound`, so
// each remainder has equally many draws behind it.
uint64_t secureRandomBelow(uint64_t bound) {
    if (bound <= 1) return 0;
    // Reject draws from the incomplete last span of 2^64 so every value is
    // equally likely.
    const uint64_t limit =
        std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
    for (;;) {
        uint64_t value = 0;
        auto* p = reinterpret_cast<char*>(&value);
        size_t got = 0;
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until all eight bytes are filled.
        while (got < sizeof value) {
            const ssize_t n = getrandom(p + got, sizeof value - got, 0);
            if (n > 0)
                got += static_cast<size_t>(n);
            else if (errno != EINTR)
                throw std::runtime_error("getrandom failed");
        }
        if (value < limit) return value % bound;
    }
}

// `draw(n)` must return a value below n. Position i receives a line picked from those not yet
// placed, itself included; three lines take draw(3) and then draw(2), which makes all orders
// equally likely when the draws are even.
Lines shuffleLines(Lines lines, const std::function<uint64_t(uint64_t)>& draw) {
    if (lines.size() < 2) return lines;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const size_t j = i + static_cast<size_t>(draw(lines.size() - i));
        std::swap(lines[i], lines[j]);
    }
    return lines;
}

Lines splitLines(Lines lines, std::string_view delimiter) {
    if (delimiter.empty()) return lines;
    Lines out;
    for (auto& l : lines) {
        size_t start = 0;
        for (;;) {
            const size_t at = l.find(delimiter, start);
            if (at == std::string::npos) break;
            out.push_back(l.substr(start, at - start));
            start = at + delimiter.size();
        }
        // `start` is still 0 only if the delimiter was not found, so the whole line can be moved.
        // Otherwise the rest is added even when empty: "a,b," split at "," gives "a", "b" and "".
        out.push_back(start == 0 ? std::move(l) : l.substr(start));
    }
    return out;
}

std::optional<Lines> numberLines(Lines lines, int64_t start, std::string_view separator) {
    if (lines.empty()) return lines;
    int64_t last = 0;
    // Checking the last number covers all of them, and it happens before any line is changed.
    if (__builtin_add_overflow(start, static_cast<int64_t>(lines.size()) - 1, &last))
        return std::nullopt;
    const auto digits = [](int64_t v) { return std::to_string(v).size(); };
    // The longest number is at one end of the range, as lengths shrink towards zero and grow after
    // it; a minus sign counts as a character. Three lines from 8 are numbered " 8", " 9" and "10".
    const size_t width = std::max(digits(start), digits(last));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string number = std::to_string(start + static_cast<int64_t>(i));
        std::string out(width - number.size(), ' ');
        out += number;
        out += separator;
        out += lines[i];
        lines[i] = std::move(out);
    }
    return lines;
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        size_t j = begin;
        if (!unicode::isTabOrSpaceSeparator(unicode::nextCodePoint(text, j))) break;
        begin = j;
    }
    // Trim from the end: step back over whole code points.
    while (end > begin) {
        size_t k = end - 1;
        while (k > begin && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        // The separator must end exactly at `end`; otherwise the step back landed on ill-formed
        // bytes, and trimming stops there.
        if (!unicode::isTabOrSpaceSeparator(unicode::nextCodePoint(text, j)) || j != end) break;
        end = k;
    }
    std::string_view t = text.substr(begin, end - begin);
    const bool plus = !t.empty() && t[0] == '+';
    const size_t digitsFrom = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (t.size() <= digitsFrom) return std::nullopt;
    for (size_t i = digitsFrom; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    // from_chars accepts a minus sign but no plus. The digit check above has already turned away
    // forms such as "+-5", which would otherwise pass once the plus is gone.
    if (plus) t.remove_prefix(1);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Digits alone do not ensure a fit: a number outside the int64_t range is reported here as an
    // error and gives nullopt.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return value;
}

Lines addPrefixSuffix(Lines lines, std::string_view prefix, std::string_view suffix) {
    for (auto& l : lines) {
        std::string out;
        out.reserve(prefix.size() + l.size() + suffix.size());
        out.append(prefix).append(l).append(suffix);
        l = std::move(out);
    }
    return lines;
}

// Lines left empty by trimming are skipped, so they add no double spaces: "a ", "" and " b" become
// "a b". The result is one line in every case, an empty one if nothing remains.
Lines joinLines(Lines lines) {
    std::string joined;
    for (auto& l : lines) {
        const auto trimmed = trimWhitespace({std::move(l)});
        if (trimmed.front().empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed.front();
    }
    return {joined};
}

}  // namespace tavrin::textcommands::TextOperations
