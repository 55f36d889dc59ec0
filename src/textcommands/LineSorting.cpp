// The line sorts of the Text menu: stable orders by collation, by number and
// by length, run on several threads.
//
// The collation sort compares lines with the collator only where it must.
// Most lines begin with ASCII text, and for most collators every ASCII
// character is one collation element of its own: such a line gets a key of
// a byte per character that counts, in the collator's order, and the keys
// are sorted as numbers. Only lines whose keys tie (the same first
// kKeyBytes characters) and lines that begin otherwise are compared with the
// collator, and every neighbouring pair of the result is checked with it
// once: the order is always the one comparing the lines would give.

#include <unicode/coll.h>
#include <unicode/stringpiece.h>
#include <unicode/ucol.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/usetiter.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/HugePages.h"
#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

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

// Slice `slice` of `slices` of the stable merge of a and b (a first on
// ties) into `out`: the outputs from one equal cut of the positions to the
// next.
template <typename Less>
void mergeSlice(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, uint32_t* out,
                size_t slice, size_t slices, Less& less) {
    const size_t k0 = (na + nb) * slice / slices;
    const size_t k1 = (na + nb) * (slice + 1) / slices;
    const size_t i0 = mergeSplit(k0, a, na, b, nb, less);
    const size_t i1 = mergeSplit(k1, a, na, b, nb, less);
    std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), out + k0, less);
}

// Stable sort of `order` under `less`, in parallel: one run per thread
// sorted on its own, then neighbouring runs merged pairwise (an odd last
// run waits for the next round). std::merge keeps the left run first on
// ties, so the whole sort stays stable.
template <typename Less>
void stableSortInParallel(std::vector<uint32_t>& order, Less less) {
    const size_t n = order.size();
    const size_t threads = storage::bulkThreadCount();
    const size_t runs = std::clamp<size_t>(n / 4096, 1, threads);
    if (runs == 1) {
        std::stable_sort(order.begin(), order.end(), less);
        return;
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
            const size_t from = bounds[2 * p];
            mergeSlice(order.data() + from, bounds[2 * p + 1] - from,
                       order.data() + bounds[2 * p + 1], bounds[2 * p + 2] - bounds[2 * p + 1],
                       scratch.data() + from, task % slices, slices, less);
        });
        order.swap(scratch);
        std::vector<size_t> next;
        for (size_t p = 0; p <= pairs; ++p) next.push_back(bounds[2 * p]);
        if (odd) next.push_back(n);
        bounds.swap(next);
    }
}

// Stable sort of positions 0..<n under `less`.
template <typename Less>
std::vector<uint32_t> stableOrderOf(size_t n, Less less) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    stableSortInParallel(order, less);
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

// ---- Collation order through keys of ASCII lines ----

// A byte for every ASCII character, in the collator's order of those
// characters (0: the character does not count). Present only when the
// collator makes every ASCII character one collation element whatever
// stands next to it, so that two lines of ASCII compare as their bytes'
// sequences do:
// - no contraction is made of ASCII characters alone (Danish "aa", Czech
//   "ch"), and none expands an ASCII character into several elements;
// - one that begins with an ASCII character goes on with a non-ASCII one
//   (the root's "l·"): a key is only taken where the character after it is
//   ASCII too;
// - characters of the same primary weight are equal at the secondary
//   strength, and none counts at the secondary level alone;
// - no attribute changes the comparison of such elements (numeric order,
//   case level, backwards secondaries, variable characters shifted).
struct AsciiWeights {
    std::array<uint8_t, 128> byte{};
};

// `localeName` is the locale the collator was made for (its contractions
// and expansions are read from a collator of the C interface made for it).
std::optional<AsciiWeights> asciiWeights(const icu::Collator& collator,
                                         const std::string& localeName) {
    UErrorCode status = U_ZERO_ERROR;
    const bool plain =
        collator.getAttribute(UCOL_ALTERNATE_HANDLING, status) == UCOL_NON_IGNORABLE &&
        collator.getAttribute(UCOL_NUMERIC_COLLATION, status) == UCOL_OFF &&
        collator.getAttribute(UCOL_CASE_LEVEL, status) == UCOL_OFF &&
        collator.getAttribute(UCOL_FRENCH_COLLATION, status) == UCOL_OFF &&
        collator.getAttribute(UCOL_STRENGTH, status) == UCOL_SECONDARY;
    if (!plain || U_FAILURE(status)) return std::nullopt;
    const std::unique_ptr<UCollator, decltype(&ucol_close)> tailoring(
        ucol_open(localeName.c_str(), &status), ucol_close);
    icu::UnicodeSet contractions;
    icu::UnicodeSet expansions;
    if (U_SUCCESS(status))
        ucol_getContractionsAndExpansions(tailoring.get(), contractions.toUSet(),
                                          expansions.toUSet(), true, &status);
    if (U_FAILURE(status) || expansions.containsSome(0, 0x7F)) return std::nullopt;
    for (icu::UnicodeSetIterator it(contractions); it.next();) {
        const icu::UnicodeString& s = it.getString();
        bool ascii = true;
        for (int32_t i = 0; i < s.length() && ascii; ++i) ascii = s.charAt(i) < 0x80;
        if (ascii) return std::nullopt;
    }
    std::unique_ptr<icu::Collator> primary(collator.clone());
    if (!primary) return std::nullopt;
    primary->setStrength(icu::Collator::PRIMARY);
    const auto one = [](int c) { return icu::UnicodeString(static_cast<UChar>(c)); };
    const icu::UnicodeString none;
    std::vector<int> counted;
    for (int c = 0; c < 0x80; ++c) {
        const bool counts = collator.compare(one(c), none, status) != UCOL_EQUAL;
        const bool hasPrimary = primary->compare(one(c), none, status) != UCOL_EQUAL;
        if (counts != hasPrimary) return std::nullopt;
        if (counts) counted.push_back(c);
    }
    std::stable_sort(counted.begin(), counted.end(), [&](int a, int b) {
        return collator.compare(one(a), one(b), status) == UCOL_LESS;
    });
    AsciiWeights weights;
    uint8_t next = 0;
    for (size_t i = 0; i < counted.size(); ++i) {
        if (i == 0 ||
            collator.compare(one(counted[i - 1]), one(counted[i]), status) != UCOL_EQUAL) {
            // A new secondary weight must come with a new primary one.
            if (i > 0 &&
                primary->compare(one(counted[i - 1]), one(counted[i]), status) == UCOL_EQUAL)
                return std::nullopt;
            ++next;
        }
        weights.byte[static_cast<size_t>(counted[i])] = next;
    }
    if (U_FAILURE(status)) return std::nullopt;
    return weights;
}

// A line's place in the key sort (24 bytes: the sort holds one for most
// lines of the text next to its copy): its key, the bytes of kKeyBytes
// characters that count (from the line's start, or past its earlier keys)
// as big-endian numbers, inverted for a descending sort, zeros after the
// line's end; and its position, whose top bit says that the line goes on
// past the key (then an equal key decides nothing).
struct KeyedLine {
    uint64_t key0;
    uint64_t key1;
    uint32_t key2;
    uint32_t line;

    static constexpr uint32_t kGoesOn = 0x8000'0000;
    uint32_t position() const { return line & ~kGoesOn; }
    bool goesOn() const { return (line & kGoesOn) != 0; }
    bool sameKey(const KeyedLine& other) const {
        return key0 == other.key0 && key1 == other.key1 && key2 == other.key2;
    }
    bool keyBefore(const KeyedLine& other) const {
        if (key0 != other.key0) return key0 < other.key0;
        if (key1 != other.key1) return key1 < other.key1;
        return key2 < other.key2;
    }
    bool operator<(const KeyedLine& other) const {
        if (!sameKey(other)) return keyBefore(other);
        return line < other.line;
    }
};
static_assert(sizeof(KeyedLine) == 24);
constexpr size_t kKeyBytes = 20;
// Lines from this position on are not keyed (the top bit is the flag).
constexpr size_t kMaxKeyedLines = KeyedLine::kGoesOn;

// Where the characters of a line's first `depth` keys end.
size_t afterKeys(std::string_view text, size_t depth, const AsciiWeights& weights) {
    size_t counted = 0;
    size_t i = 0;
    for (; i < text.size() && counted < depth * kKeyBytes; ++i)
        if (weights.byte[static_cast<uint8_t>(text[i])] != 0) ++counted;
    return i;
}

// The key of a line from byte `from` on, or false when a byte up to the
// one after the key's last character is not ASCII.
bool keyOf(std::string_view text, size_t from, uint32_t position, const AsciiWeights& weights,
           bool descending, KeyedLine& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    std::array<uint8_t, 24> bytes{};
    size_t n = 0;
    size_t i = from;
    for (; i < size && n < kKeyBytes; ++i) {
        const uint8_t c = p[i];
        if (c >= 0x80) return false;
        if (const uint8_t b = weights.byte[c]) bytes[n++] = b;
    }
    if (i < size && p[i] >= 0x80) return false;
    const auto word = [&](size_t at) {
        uint64_t w = 0;
        std::memcpy(&w, bytes.data() + at, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return descending ? ~w : w;
    };
    out.key0 = word(0);
    out.key1 = word(8);
    out.key2 = static_cast<uint32_t>(word(16) >> 32);
    out.line = position | (i < size ? KeyedLine::kGoesOn : 0);
    return true;
}

// The collation order of the lines (ascending, or descending with equal
// lines kept in their order), or nothing when the collator's ASCII weights
// cannot be used.
std::optional<LineOrder> keyedCollationOrder(const LineViews& lines, const icu::Collator& collator,
                                             const std::string& localeName, uint64_t generation,
                                             bool descending, const WorkSteps& steps) {
    const size_t n = lines.size();
    if (n >= kMaxKeyedLines) return std::nullopt;
    const auto weights = asciiWeights(collator, localeName);
    if (!weights) return std::nullopt;
    const auto piece = [&](uint32_t i) {
        return icu::StringPiece(lines[i].data(), static_cast<int32_t>(lines[i].size()));
    };
    // -1, 0 or 1 as a goes before, with or after b in the sort's direction.
    const auto compare = [&](uint32_t a, uint32_t b) {
        UErrorCode status = U_ZERO_ERROR;
        const int r = threadCollator(collator, generation).compareUTF8(piece(a), piece(b), status);
        return descending ? -r : r;
    };
    // A strict order of positions: the sort's order, then the lines' order.
    const auto before = [&](uint32_t a, uint32_t b) {
        const int r = compare(a, b);
        return r < 0 || (r == 0 && a < b);
    };
    const auto key = [&](size_t i, KeyedLine& out) {
        return keyOf(lines[i], 0, static_cast<uint32_t>(i), *weights, descending, out);
    };

    // The lines in parts of neighbouring lines, and the keys in buckets of
    // neighbouring keys between splitters taken from a sample (equal keys
    // share a bucket): each part counts its lines per bucket, then writes
    // them to their bucket's place, and each bucket is sorted on its own.
    // The keys are made twice (it takes less than keeping them) and sorted
    // in place.
    const auto keyLess = [](const KeyedLine& a, const KeyedLine& b) { return a.keyBefore(b); };
    const size_t threads = storage::bulkThreadCount();
    const size_t buckets = std::clamp<size_t>(n / 32'768, 1, 8 * threads);
    const size_t parts = buckets;
    std::vector<KeyedLine> splitters;
    {
        std::vector<KeyedLine> sample;
        const size_t step = std::max<size_t>(1, n / (buckets * 32));
        for (size_t i = 0; i < n; i += step) {
            KeyedLine keyed;
            if (key(i, keyed)) sample.push_back(keyed);
        }
        std::sort(sample.begin(), sample.end(), keyLess);
        for (size_t b = 1; b < buckets && !sample.empty(); ++b)
            splitters.push_back(sample[sample.size() * b / buckets]);
    }
    const auto bucketOf = [&](const KeyedLine& keyed) {
        return static_cast<size_t>(
            std::upper_bound(splitters.begin(), splitters.end(), keyed, keyLess) -
            splitters.begin());
    };
    std::vector<size_t> counts(parts * buckets, 0);
    std::vector<std::vector<uint32_t>> unkeyed(parts);
    const auto partLines = [&](size_t part) {
        return std::pair<size_t, size_t>{n * part / parts, n * (part + 1) / parts};
    };
    storage::forEachPartInParallel(parts, [&](size_t part) {
        const auto [from, to] = partLines(part);
        for (size_t i = from; i < to; ++i) {
            KeyedLine keyed;
            if (key(i, keyed))
                ++counts[part * buckets + bucketOf(keyed)];
            else
                unkeyed[part].push_back(static_cast<uint32_t>(i));
        }
    });
    // A cancelled job's order means nothing: an empty one ends it early.
    if (steps.cancelled()) return LineOrder{};
    steps.report(0.25);
    // Where each part's lines of each bucket go: the buckets in order, and
    // within a bucket the parts in order.
    std::vector<size_t> at(parts * buckets);
    std::vector<size_t> bucketStart(buckets + 1, 0);
    size_t keyedCount = 0;
    for (size_t b = 0; b < buckets; ++b) {
        bucketStart[b] = keyedCount;
        for (size_t part = 0; part < parts; ++part) {
            at[part * buckets + b] = keyedCount;
            keyedCount += counts[part * buckets + b];
        }
    }
    bucketStart[buckets] = keyedCount;

    // The keyed lines, in memory of their own so that it can shrink to
    // their positions once they are sorted.
    std::unique_ptr<void, decltype(&std::free)> memory(
        std::malloc(std::max<size_t>(1, keyedCount) * sizeof(KeyedLine)), std::free);
    if (!memory) return std::nullopt;
    auto* keyed = static_cast<KeyedLine*>(memory.get());
    storage::forEachPartInParallel(parts, [&](size_t part) {
        const auto [from, to] = partLines(part);
        size_t* next = at.data() + part * buckets;
        for (size_t i = from; i < to; ++i) {
            KeyedLine line;
            if (key(i, line)) keyed[next[bucketOf(line)]++] = line;
        }
    });
    // Lines whose keys tie and go on are ordered by their next keys, and
    // so on; a run with a line whose next key cannot be made is ordered by
    // the collator (the lines are in their own order already, which a
    // stable sort keeps for equal lines).
    struct Run {
        KeyedLine* first;
        KeyedLine* last;
        size_t depth;  // keys made of each line so far
    };
    const auto tiesIn = [&](KeyedLine* first, KeyedLine* last, size_t depth,
                            std::vector<Run>& ties) {
        for (KeyedLine* run = first; run != last;) {
            KeyedLine* end = run + 1;
            bool goesOn = run->goesOn();
            for (; end != last && end->sameKey(*run); ++end) goesOn = goesOn || end->goesOn();
            if (goesOn && end - run > 1) ties.push_back({run, end, depth});
            run = end;
        }
    };
    const auto orderTies = [&](std::vector<Run> ties) {
        while (!ties.empty()) {
            const Run run = ties.back();
            ties.pop_back();
            bool keyedAll = true;
            for (KeyedLine* it = run.first; it != run.last && keyedAll; ++it) {
                const auto text = lines[it->position()];
                keyedAll = keyOf(text, afterKeys(text, run.depth, *weights), it->position(),
                                 *weights, descending, *it);
            }
            if (keyedAll) {
                std::sort(run.first, run.last);
                tiesIn(run.first, run.last, run.depth + 1, ties);
                continue;
            }
            std::vector<uint32_t> tie;
            for (KeyedLine* it = run.first; it != run.last; ++it) tie.push_back(it->position());
            std::sort(tie.begin(), tie.end());
            stableSortInParallel(tie, before);
            for (KeyedLine* it = run.first; it != run.last; ++it)
                it->line = tie[static_cast<size_t>(it - run.first)];
        }
    };
    storage::forEachPartInParallel(buckets, [&](size_t b) {
        KeyedLine* first = keyed + bucketStart[b];
        KeyedLine* last = keyed + bucketStart[b + 1];
        std::sort(first, last);
        std::vector<Run> ties;
        tiesIn(first, last, 1, ties);
        orderTies(std::move(ties));
    });
    if (steps.cancelled()) return LineOrder{};
    steps.report(0.75);
    // The positions in order, written over the front of the keyed lines (a
    // position's four bytes never reach a line not yet read), which then
    // give back the rest of their memory.
    auto* positions = static_cast<uint32_t*>(memory.get());
    for (size_t i = 0; i < keyedCount; ++i) positions[i] = keyed[i].position();
    if (void* shrunk = std::realloc(memory.get(), std::max<size_t>(1, keyedCount) * 4)) {
        memory.release();
        memory.reset(shrunk);
        positions = static_cast<uint32_t*>(shrunk);
    }

    // The other lines are sorted by the collator and merged in.
    std::vector<uint32_t> rest;
    for (auto& part : unkeyed) rest.insert(rest.end(), part.begin(), part.end());
    std::vector<std::vector<uint32_t>>().swap(unkeyed);
    LineOrder order(n);
    if (rest.empty()) {
        std::copy(positions, positions + keyedCount, order.begin());
        memory.reset();
    } else {
        stableSortInParallel(rest, before);
        const size_t slices = std::clamp<size_t>(n / 65'536, 1, threads);
        storage::forEachPartInParallel(slices, [&](size_t slice) {
            mergeSlice(positions, keyedCount, rest.data(), rest.size(), order.data(), slice, slices,
                       before);
        });
        memory.reset();
    }

    // Every neighbouring pair in order, as the collator sees it.
    std::atomic<bool> sorted{true};
    const size_t checks = std::clamp<size_t>(n / 65'536, 1, 4 * threads);
    storage::forEachPartInParallel(checks, [&](size_t part) {
        const size_t from = (n - 1) * part / checks;
        const size_t to = (n - 1) * (part + 1) / checks;
        for (size_t i = from; i < to && sorted.load(std::memory_order_relaxed); ++i)
            if (!before(order[i], order[i + 1])) sorted = false;
    });
    if (!sorted) return std::nullopt;
    steps.report(1.0);
    return order;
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
    const auto order = sortedOrder(LineViews(lines.begin(), lines.end()), mode, locale);
    Lines out;
    out.reserve(order.size());
    for (auto i : order) out.push_back(std::move(lines[i]));
    return out;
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
            const std::string localeName = collationLocale(locale).getName();
            if (auto order = keyedCollationOrder(lines, *collator, localeName, generation,
                                                 descending, steps))
                return std::move(*order);
            if (steps.cancelled()) return {};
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

}  // namespace tavrin::textcommands::TextOperations
