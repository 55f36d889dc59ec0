// Splitting a target into lines and the whole-line transforms of the Text menu.

#include <sys/random.h>
#include <unicode/coll.h>
#include <unicode/stringpiece.h>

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

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    return true;
}

std::string decodeLine(std::string_view bytes) {
    return isAscii(bytes) ? std::string(bytes) : unicode::repairUtf8(bytes);
}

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
        if (crlf && end > start && text[end - 1] == '\r') --end;
        line(text.substr(start, end - start));
        start = at + 1;
    }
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
        if (sinceCut >= kPartBytes) {
            partLine.push_back(i);
            partOffset.push_back(total);
            sinceCut = 0;
        }
        const size_t bytes = lines[order[i]].size() + separator.size();
        total += bytes;
        sinceCut += bytes;
    }
    partLine.push_back(n);
    if (!finalBreak) total -= separator.size();
    std::string out;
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

LineViews lineViews(std::string_view text, std::string_view separator) {
    // Counted first: growing the array by doubling copies it and faults in
    // fresh pages several times over for millions of lines.
    const uint8_t breakByte = separator == "\r" ? '\r' : '\n';
    const size_t breaks = storage::countTerminators(reinterpret_cast<const uint8_t*>(text.data()),
                                                    text.size(), breakByte);
    LineViews out;
    out.reserve(breaks + 1);
    storage::adviseHugePages(out.data(), out.capacity() * sizeof(std::string_view));
    storage::populatePages(out.data(), out.capacity() * sizeof(std::string_view));
    forEachLine(text, separator, [&](std::string_view line) { out.push_back(line); });
    return out;
}

std::string reorderLines(std::string_view text, std::string_view separator,
                         const LineOrderOperation& operation) {
    const auto views = lineViews(text, separator);
    const auto order = operation(views);
    return joinOrder(views, order, separator, endsWithBreak(text));
}

std::optional<std::string> reorderLinesRereading(std::string text, std::string_view separator,
                                                 const LineOrderOperation& operation,
                                                 const Reread& reread) {
    const bool finalBreak = endsWithBreak(text);
    // Where each line lies in the text and where it goes in the result.
    struct Line {
        uint64_t from;
        uint64_t to;  // UINT64_MAX: the line is not kept
        uint32_t length;
    };
    std::vector<Line> placed;
    size_t total = 0;
    {
        const auto views = lineViews(text, separator);
        const auto order = operation(views);
        const size_t n = order.size();
        if (n == 0) return finalBreak ? std::string(separator) : std::string();
        placed.resize(views.size());
        for (size_t i = 0; i < views.size(); ++i)
            placed[i] = {static_cast<uint64_t>(views[i].data() - text.data()), UINT64_MAX,
                         static_cast<uint32_t>(views[i].size())};
        for (size_t k = 0; k < n; ++k) {
            Line& line = placed[order[k]];
            line.to = total;
            total += line.length + (k + 1 < n || finalBreak ? separator.size() : 0);
        }
    }
    // The order is known: the copy goes before the result is made.
    std::string().swap(text);
    std::string out;
    bool complete = true;
    out.resize_and_overwrite(total, [&](char* data, size_t) {
        storage::adviseHugePages(data, total);
        // Parts of about kPartBytes of the text, each read a window at a time.
        constexpr uint64_t kPartBytes = 16 << 20;
        constexpr uint64_t kWindowBytes = 4 << 20;
        std::vector<size_t> partLine{0};
        for (size_t i = 1; i < placed.size(); ++i)
            if (placed[i].from - placed[partLine.back()].from >= kPartBytes) partLine.push_back(i);
        partLine.push_back(placed.size());
        std::atomic<bool> shortRead{false};
        storage::forEachPartInParallel(partLine.size() - 1, [&](size_t part) {
            std::vector<uint8_t> window;
            uint64_t windowFrom = 0;
            uint64_t windowTo = 0;
            const uint64_t partEnd =
                placed[partLine[part + 1] - 1].from + placed[partLine[part + 1] - 1].length;
            for (size_t i = partLine[part]; i < partLine[part + 1]; ++i) {
                const Line& line = placed[i];
                if (line.to == UINT64_MAX) continue;
                const uint64_t end = line.from + line.length;
                if (end > windowTo) {
                    windowFrom = line.from;
                    windowTo = std::max(end, std::min(line.from + kWindowBytes, partEnd));
                    window.resize(windowTo - windowFrom);
                    if (reread(windowFrom, window) < window.size()) {
                        shortRead = true;
                        return;
                    }
                }
                char* at = data + line.to;
                // An empty line before any window is read has no bytes to
                // copy (and the window no storage to copy them from).
                if (line.length > 0)
                    std::memcpy(at, window.data() + (line.from - windowFrom), line.length);
                // A separator follows every line but the result's last, and
                // that one too after a final break.
                if (line.to + line.length < total)
                    std::memcpy(at + line.length, separator.data(), separator.size());
            }
        });
        complete = !shortRead;
        return total;
    });
    if (!complete) return std::nullopt;
    return out;
}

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
        counts.push_back(lineCount(t, separator));
        total += counts.back();
        all += t;
    }
    const auto views = lineViews(all, separator);
    const auto order = operation(views);
    if (order.size() != total) return std::nullopt;
    size_t next = 0;
    for (size_t b = 0; b < blockTexts.size(); ++b) {
        out.push_back(joinOrder(views, std::span(order).subspan(next, counts[b]), separator,
                                endsWithBreak(blockTexts[b])));
        next += counts[b];
    }
    return out;
}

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

Lines unicodeLines(std::string_view text) {
    Lines out;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = i;
        const char32_t cp = unicode::nextCodePoint(text, i);
        if (cp == U'\n' || cp == U'\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            out.push_back(std::string(text.substr(start, at - start)));
            if (cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
            start = i;
        }
    }
    if (start < text.size()) out.push_back(std::string(text.substr(start)));
    return out;
}

// ---- Sorting ----

namespace {

// The locale whose collation sorts the lines: the given one, else the
// process's. ICU maps the C and POSIX locales (LANG=C.UTF-8 on a fresh
// machine) to en_US_POSIX, whose collation puts every capital before every
// small letter even where case should not count; those locales name no
// language, so the root collation stands in for them.
icu::Locale collationLocale(const std::string& locale) {
    if (!locale.empty()) return icu::Locale::createFromName(locale.c_str());
    const icu::Locale& process = icu::Locale::getDefault();
    if (std::string_view(process.getName()) == "en_US_POSIX") return icu::Locale::getRoot();
    return process;
}

std::unique_ptr<icu::Collator> makeCollator(const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc = collationLocale(locale);
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(loc, status));
    if (U_FAILURE(status) || !c) {
        status = U_ZERO_ERROR;
        c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    // Secondary strength: case is ignored, accents count.
    c->setStrength(icu::Collator::SECONDARY);
    return c;
}

// How many of the first k outputs of the stable merge of a and b (a first
// on ties) come from a.
template <typename Less>
size_t mergeSplit(size_t k, const uint32_t* a, size_t na, const uint32_t* b, size_t nb,
                  Less& less) {
    size_t lo = k > nb ? k - nb : 0;
    size_t hi = std::min(k, na);
    while (lo < hi) {
        const size_t i = lo + (hi - lo) / 2;
        const size_t j = k - i;
        // a[i] goes out before b[j - 1]: more than i outputs come from a.
        if (j > 0 && !less(b[j - 1], a[i]))
            lo = i + 1;
        else
            hi = i;
    }
    return lo;
}

// Stable sort of positions 0..<n under `less`, in parallel: one run per
// thread sorted on its own, then neighbouring runs merged pairwise (an odd
// last run waits for the next round). std::merge keeps the left run first
// on ties, so the whole sort stays stable.
template <typename Less>
std::vector<uint32_t> stableOrderOf(size_t n, Less less) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const size_t threads = storage::bulkThreadCount();
    const size_t runs = std::clamp<size_t>(n / 4096, 1, threads);
    if (runs == 1) {
        std::stable_sort(order.begin(), order.end(), less);
        return order;
    }
    std::vector<size_t> bounds(runs + 1);
    for (size_t r = 0; r <= runs; ++r) bounds[r] = n * r / runs;
    storage::forEachPartInParallel(runs, [&](size_t r) {
        std::stable_sort(order.begin() + static_cast<ptrdiff_t>(bounds[r]),
                         order.begin() + static_cast<ptrdiff_t>(bounds[r + 1]), less);
    });
    std::vector<uint32_t> scratch(n);
    while (bounds.size() > 2) {
        const size_t pairs = (bounds.size() - 1) / 2;
        const bool odd = (bounds.size() - 1) % 2 == 1;
        // Each pair's merge is cut into slices at equal output positions, so
        // that the last merges keep every thread busy too; an odd last run
        // is copied over as one more task.
        const size_t slices = std::max<size_t>(1, threads / pairs);
        storage::forEachPartInParallel(pairs * slices + (odd ? 1 : 0), [&](size_t task) {
            if (task == pairs * slices) {
                const size_t from = bounds[2 * pairs];
                std::copy(order.begin() + static_cast<ptrdiff_t>(from), order.end(),
                          scratch.begin() + static_cast<ptrdiff_t>(from));
                return;
            }
            const size_t p = task / slices;
            const size_t slice = task % slices;
            const size_t from = bounds[2 * p];
            const uint32_t* a = order.data() + from;
            const uint32_t* b = order.data() + bounds[2 * p + 1];
            const size_t na = bounds[2 * p + 1] - from;
            const size_t nb = bounds[2 * p + 2] - bounds[2 * p + 1];
            const size_t k0 = (na + nb) * slice / slices;
            const size_t k1 = (na + nb) * (slice + 1) / slices;
            const size_t i0 = mergeSplit(k0, a, na, b, nb, less);
            const size_t i1 = mergeSplit(k1, a, na, b, nb, less);
            std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), scratch.data() + from + k0,
                       less);
        });
        order.swap(scratch);
        std::vector<size_t> next;
        for (size_t p = 0; p <= pairs; ++p) next.push_back(bounds[2 * p]);
        if (odd) next.push_back(n);
        bounds.swap(next);
    }
    return order;
}

// Sort keys made between two looks at the job's token.
constexpr size_t kKeysPerCancelCheck = 65'536;

// Comparisons counted between two looks at the job's progress.
constexpr uint64_t kComparisonsPerStep = 16'384;

// stableOrderOf within a job: the comparisons are counted toward the job's
// progress (about n log2 n of them; the calling thread reports, as it sorts
// a run and merges like the others), and once the job is cancelled every
// comparison answers at once without comparing, so that the sort ends in
// the time its moves take; the order is then thrown away.
template <typename Less>
std::vector<uint32_t> stableOrder(size_t n, Less less, const WorkSteps& steps = {}) {
    if (!steps.cancel && !steps.progress) return stableOrderOf(n, less);
    std::atomic<uint64_t> counted{0};
    const double expected =
        static_cast<double>(n) * std::max(1.0, std::log2(static_cast<double>(n)));
    const auto reporter = std::this_thread::get_id();
    auto order = stableOrderOf(n, [&](uint32_t a, uint32_t b) {
        if (steps.cancelled()) return false;
        thread_local uint64_t pending = 0;
        if (++pending >= kComparisonsPerStep) {
            pending = 0;
            const uint64_t total =
                counted.fetch_add(kComparisonsPerStep, std::memory_order_relaxed) +
                kComparisonsPerStep;
            if (std::this_thread::get_id() == reporter)
                steps.report(std::min(0.99, static_cast<double>(total) / expected));
        }
        return less(a, b);
    });
    steps.report(1.0);
    return order;
}

// A collator for this thread, cloned from the command's one (collators are
// not shared between threads).
std::atomic<uint64_t> collatorGeneration{0};

icu::Collator& threadCollator(const icu::Collator& master, uint64_t generation) {
    thread_local uint64_t have = 0;
    thread_local std::unique_ptr<icu::Collator> clone;
    if (have != generation || !clone) {
        clone.reset(master.clone());
        have = generation;
    }
    return *clone;
}

template <typename Key, typename Less>
LineOrder orderByKey(const std::vector<Key>& keys, Less less, const WorkSteps& steps) {
    return stableOrder(
        keys.size(), [&](uint32_t a, uint32_t b) { return less(keys[a], keys[b]); }, steps);
}

}  // namespace

double numericSortKey(std::string_view line) {
    constexpr double kNoNumber = std::numeric_limits<double>::max();
    // Trim tabs and space separators at both ends.
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end) {
        size_t j = begin;
        if (!unicode::isTabOrSpaceSeparator(unicode::nextCodePoint(line, j))) break;
        begin = j;
    }
    // The prefix never reaches the trailing whitespace of a non-empty middle,
    // since whitespace is neither numeric nor a sign or point.
    std::string prefix;
    size_t i = begin;
    bool nonAsciiNumeric = false;
    while (i < end) {
        const size_t at = i;
        const char32_t cp = unicode::nextCodePoint(line, i);
        if (cp == U'.' || cp == U'-' || cp == U'+' || (cp >= U'0' && cp <= U'9')) {
            prefix.push_back(static_cast<char>(cp));
        } else if (unicode::hasNumericValue(cp)) {
            nonAsciiNumeric = true;
            prefix.append(line.substr(at, i - at));
        } else {
            break;
        }
    }
    if (prefix.empty() || nonAsciiNumeric) return kNoNumber;
    // Optional sign, digits, optional fractional part; at least one digit.
    size_t p = 0;
    if (prefix[p] == '+' || prefix[p] == '-') ++p;
    size_t digits = 0;
    while (p < prefix.size() && prefix[p] >= '0' && prefix[p] <= '9') ++p, ++digits;
    if (p < prefix.size() && prefix[p] == '.') {
        ++p;
        while (p < prefix.size() && prefix[p] >= '0' && prefix[p] <= '9') ++p, ++digits;
    }
    if (p != prefix.size() || digits == 0) return kNoNumber;
    const char* first = prefix.data() + (prefix[0] == '+' ? 1 : 0);
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, prefix.data() + prefix.size(), value);
    if (ec == std::errc::result_out_of_range) return prefix[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (ec != std::errc() || ptr != prefix.data() + prefix.size()) return kNoNumber;
    return value;
}

Lines sortLines(Lines lines, LineSortMode mode, const std::string& locale) {
    if (lines.size() < 2) return lines;
    const auto order = sortedOrder(viewsOf(lines), mode, locale);
    return picked(std::move(lines), order);
}

LineOrder sortedOrder(const LineViews& lines, LineSortMode mode, const std::string& locale,
                      const WorkSteps& steps) {
    if (lines.size() < 2) {
        LineOrder order(lines.size());
        std::iota(order.begin(), order.end(), 0u);
        return order;
    }
    switch (mode) {
        case LineSortMode::ascending:
        case LineSortMode::descending: {
            auto collator = makeCollator(locale);
            const uint64_t generation = ++collatorGeneration;
            const bool descending = mode == LineSortMode::descending;
            return stableOrder(
                lines.size(),
                [&](uint32_t a, uint32_t b) {
                    UErrorCode status = U_ZERO_ERROR;
                    const auto r =
                        threadCollator(*collator, generation)
                            .compareUTF8(icu::StringPiece(lines[a].data(),
                                                          static_cast<int32_t>(lines[a].size())),
                                         icu::StringPiece(lines[b].data(),
                                                          static_cast<int32_t>(lines[b].size())),
                                         status);
                    return descending ? r == UCOL_GREATER : r == UCOL_LESS;
                },
                steps);
        }
        case LineSortMode::numeric: {
            std::vector<double> keys;
            keys.reserve(lines.size());
            for (const auto& l : lines) {
                if (keys.size() % kKeysPerCancelCheck == 0 && steps.cancelled()) return {};
                keys.push_back(numericSortKey(l));
            }
            return orderByKey(keys, std::less<double>(), steps);
        }
        case LineSortMode::byLength: {
            std::vector<size_t> keys;
            keys.reserve(lines.size());
            for (const auto& l : lines) {
                if (keys.size() % kKeysPerCancelCheck == 0 && steps.cancelled()) return {};
                keys.push_back(unicode::characterCount(l));
            }
            return orderByKey(keys, std::less<size_t>(), steps);
        }
    }
    return {};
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

LineOrder firstOccurrences(const LineViews& lines) {
    std::deque<std::string> store;
    const auto keys = canonicalKeys(lines, store);
    const size_t n = keys.size();
    // The keys' hashes first, by several threads; then one pass over an
    // open-addressing table of the first positions seen, compared by hash
    // before bytes.
    std::vector<uint64_t> hashes(n);
    constexpr size_t kHashRun = 65'536;
    storage::forEachPartInParallel((n + kHashRun - 1) / kHashRun, [&](size_t run) {
        const size_t end = std::min(n, (run + 1) * kHashRun);
        for (size_t i = run * kHashRun; i < end; ++i)
            hashes[i] = std::hash<std::string_view>{}(keys[i]);
    });
    constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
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
        out.push_back(start == 0 ? std::move(l) : l.substr(start));
    }
    return out;
}

std::optional<Lines> numberLines(Lines lines, int64_t start, std::string_view separator) {
    if (lines.empty()) return lines;
    int64_t last = 0;
    if (__builtin_add_overflow(start, static_cast<int64_t>(lines.size()) - 1, &last))
        return std::nullopt;
    const auto digits = [](int64_t v) { return std::to_string(v).size(); };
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
        if (!unicode::isTabOrSpaceSeparator(unicode::nextCodePoint(text, j)) || j != end) break;
        end = k;
    }
    std::string_view t = text.substr(begin, end - begin);
    const bool plus = !t.empty() && t[0] == '+';
    const size_t digitsFrom = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (t.size() <= digitsFrom) return std::nullopt;
    for (size_t i = digitsFrom; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    if (plus) t.remove_prefix(1);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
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
