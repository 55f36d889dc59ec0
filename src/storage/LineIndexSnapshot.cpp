#include "storage/LineIndexSnapshot.h"

#include <algorithm>
#include <atomic>

namespace tavrin::storage {

namespace {
uint64_t clampAtZero(int64_t value) {
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}
}  // namespace

IndexDeltaList::IndexDeltaList(std::vector<IndexDelta> deltas) {
    if (deltas.empty()) return;
    data_ = std::make_shared<Data>();
    data_->deltas = std::move(deltas);
    seal();
}

IndexDeltaList::IndexDeltaList(const IndexDeltaList& other) : data_(other.data_) {
    if (data_) data_->holders.fetch_add(1, std::memory_order_relaxed);
}

IndexDeltaList& IndexDeltaList::operator=(const IndexDeltaList& other) {
    if (this != &other) *this = IndexDeltaList(other);
    return *this;
}

IndexDeltaList& IndexDeltaList::operator=(IndexDeltaList&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
    }
    return *this;
}

void IndexDeltaList::release() {
    if (!data_) return;
    data_->holders.fetch_sub(1, std::memory_order_release);
    data_.reset();
}

bool IndexDeltaList::isShared() const {
    return data_ && data_->holders.load(std::memory_order_acquire) > 1;
}

const std::vector<IndexDelta>& IndexDeltaList::items() const {
    static const std::vector<IndexDelta> kNone;
    return data_ ? data_->deltas : kNone;
}

std::vector<IndexDelta>& IndexDeltaList::mutableItems() {
    if (!data_) {
        data_ = std::make_shared<Data>();
    } else if (isShared()) {
        auto copy = std::make_shared<Data>();
        copy->deltas = data_->deltas;
        release();
        data_ = std::move(copy);
    }
    // Otherwise the acquire load in isShared() ordered this change after the
    // reads of every snapshot that shared the list before.
    data_->sealed = false;
    return data_->deltas;
}

void IndexDeltaList::seal() {
    if (!data_ || data_->sealed) return;
    Data& d = *data_;
    const size_t n = d.deltas.size();
    d.documentLine.resize(n);
    d.changeBefore.resize(n);
    d.lineChange = 0;
    d.byteDelta = 0;
    d.onlyShifts = true;
    d.placesAscend = true;
    std::vector<std::pair<uint64_t, int64_t>> byStart;
    byStart.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const IndexDelta& delta = d.deltas[i];
        d.changeBefore[i] = d.lineChange;
        d.documentLine[i] = delta.baseLine + d.lineChange;
        if (i > 0 && (d.documentLine[i] < d.documentLine[i - 1] ||
                      delta.baseLine < d.deltas[i - 1].baseLine)) {
            d.placesAscend = false;
        }
        d.lineChange += delta.lineCountChange;
        d.byteDelta += delta.byteOffsetDelta;
        d.onlyShifts =
            d.onlyShifts && delta.lineCountChange == 0 && delta.insertedLineBaseStarts.empty();
        byStart.emplace_back(delta.baseByteStart, delta.byteOffsetDelta);
    }
    std::stable_sort(byStart.begin(), byStart.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    d.starts.resize(n);
    d.byteDeltaBefore.resize(n + 1);
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        d.starts[i] = byStart[i].first;
        d.byteDeltaBefore[i] = sum;
        sum += byStart[i].second;
    }
    d.byteDeltaBefore[n] = sum;
    d.sealed = true;
}

uint64_t IndexDeltaList::shiftedBase(uint64_t baseOffset, const IndexDelta* except) const {
    if (!data_) return baseOffset;
    const Data& d = *data_;
    // The deltas that start before the offset.
    const auto before = std::lower_bound(d.starts.begin(), d.starts.end(), baseOffset);
    int64_t value = static_cast<int64_t>(baseOffset) +
                    d.byteDeltaBefore[static_cast<size_t>(before - d.starts.begin())];
    if (except != nullptr && except->baseByteStart < baseOffset) value -= except->byteOffsetDelta;
    return clampAtZero(value);
}

IndexDeltaList::LinePlace IndexDeltaList::place(int64_t n) const {
    if (!data_) return {nullptr, 0, n};
    const Data& d = *data_;
    const size_t count = d.deltas.size();
    // The first delta whose document line is at or past n: line n lies
    // before it. Only the delta just before it can have added line n (a
    // delta's added lines end before the next delta's document line).
    size_t first = 0;
    if (d.placesAscend) {
        first =
            static_cast<size_t>(std::lower_bound(d.documentLine.begin(), d.documentLine.end(), n) -
                                d.documentLine.begin());
        if (first > 0) {
            const size_t i = first - 1;
            const int64_t change = d.deltas[i].lineCountChange;
            if (change >= 1 && n <= d.documentLine[i] + change)
                return {&d.deltas[i], n - d.documentLine[i] - 1, 0};
        }
    } else {
        for (; first < count && d.documentLine[first] < n; ++first) {
            const int64_t change = d.deltas[first].lineCountChange;
            if (change >= 1 && n <= d.documentLine[first] + change)
                return {&d.deltas[first], n - d.documentLine[first] - 1, 0};
        }
    }
    const int64_t before = first < count ? d.changeBefore[first] : d.lineChange;
    return {nullptr, 0, n - before};
}

int64_t LineIndexSnapshot::lineCount() const {
    return baseCount + deltas.lineCountChange();
}

uint64_t LineIndexSnapshot::bytesScanned() const {
    return clampAtZero(static_cast<int64_t>(baseBytesScanned) + deltas.byteOffsetDelta());
}

uint64_t LineIndexSnapshot::bufferLength() const {
    return clampAtZero(static_cast<int64_t>(baseBufferLength) + deltas.byteOffsetDelta());
}

// A base line that starts exactly at an edit stays where it is: the
// inserted text goes after the line start. `base` reads base entry i.
template <typename Base>
std::optional<uint64_t> LineIndexSnapshot::lineStartVia(int64_t n, const Base& base) const {
    if (n < 0 || !storage) return std::nullopt;
    if (deltas.empty()) {
        if (n >= baseCount) return std::nullopt;
        return base(n);
    }
    const IndexDeltaList::LinePlace place = deltas.place(n);
    if (place.added != nullptr) {
        const auto& starts = place.added->insertedLineBaseStarts;
        if (place.k < 0 || place.k >= static_cast<int64_t>(starts.size())) return std::nullopt;
        return deltas.shiftedBase(starts[static_cast<size_t>(place.k)], place.added);
    }
    const int64_t b = place.baseLine;
    if (b < 0 || b >= baseCount) return std::nullopt;
    return deltas.shiftedBase(base(b), nullptr);
}

std::optional<uint64_t> LineIndexSnapshot::lineStart(int64_t n) const {
    return lineStartVia(n, [&](int64_t i) { return storage->offset(i); });
}

std::optional<uint64_t> LineIndexSnapshot::lineEnd(int64_t n) const {
    if (n < 0 || n >= lineCount()) return std::nullopt;
    if (auto next = lineStart(n + 1)) return next;
    if (isComplete) return bufferLength();
    return std::nullopt;
}

// The search reads entries near its answer only: it starts where the lines
// would be if they were spread evenly over the bytes they cover, then
// widens its bracket by doubling steps before it halves it, which takes a
// few reads around the answer (two times the binary search's at most). A
// binary search over the whole index reads entries all over it: those of a
// disk-backed index of billions of lines, far from the lines in view, come
// from the disk when they were written back, and the main thread's lookups
// (the caret's line, at every frame and index step) waited for them while
// the build's appends waited for the main thread.
template <typename Base>
int64_t LineIndexSnapshot::lineVia(uint64_t containing, int64_t count, uint64_t first,
                                   const Base& base) const {
    if (count == 1 || containing < first) return 0;
    // Lines 0...lower start at or before `containing`; those after upper do not.
    auto startsAtOrBefore = [&](int64_t n) {
        const auto start = lineStartVia(n, base);
        return start && *start <= containing;
    };
    int64_t lower = 0;
    int64_t upper = count - 1;
    const uint64_t covered = isComplete ? bufferLength() : bytesScanned();
    int64_t guess = 0;
    if (covered > first) {
        const double share =
            static_cast<double>(containing - first) / static_cast<double>(covered - first);
        guess = static_cast<int64_t>(std::min(share, 1.0) * static_cast<double>(count - 1));
        guess = std::clamp<int64_t>(guess, 0, count - 1);
    }
    int64_t step = 1;
    if (startsAtOrBefore(guess)) {
        lower = guess;
        while (lower < upper) {
            const int64_t probe = upper - lower > step ? lower + step : upper;
            if (!startsAtOrBefore(probe)) {
                upper = probe - 1;
                break;
            }
            lower = probe;
            step *= 2;
        }
    } else {
        upper = guess - 1;
        while (lower < upper) {
            const int64_t probe = upper - lower > step ? upper - step + 1 : lower;
            if (startsAtOrBefore(probe)) {
                lower = probe;
                break;
            }
            upper = probe - 1;
            step *= 2;
        }
    }
    while (lower < upper) {
        const int64_t mid = lower + (upper - lower + 1) / 2;
        if (startsAtOrBefore(mid)) {
            lower = mid;
        } else {
            upper = mid - 1;
        }
    }
    return lower;
}

std::optional<int64_t> LineIndexSnapshot::line(uint64_t containing) const {
    auto found = lines(std::span<const uint64_t>(&containing, 1));
    if (!found) return std::nullopt;
    return found->front();
}

std::optional<std::vector<int64_t>> LineIndexSnapshot::lines(
    std::span<const uint64_t> containing) const {
    const int64_t count = lineCount();
    if (count <= 0 || !storage) return std::nullopt;
    std::optional<std::vector<int64_t>> found;
    // Every search of the run reads the base entries through one reader:
    // one lock for all of them, not one per step.
    storage->readWith([&](const LineOffsetStorage::Reader& reader) {
        auto base = [&](int64_t i) { return reader.at(i); };
        auto first = lineStartVia(0, base);
        if (!first) return;
        std::vector<int64_t> out;
        out.reserve(containing.size());
        for (uint64_t at : containing) out.push_back(lineVia(at, count, *first, base));
        found = std::move(out);
    });
    return found;
}

std::optional<std::vector<uint64_t>> LineIndexSnapshot::lineStarts(LineRange lines) const {
    const int64_t a = lines.lower;
    const int64_t b = lines.upper;
    if (a < 0 || a >= b) return std::vector<uint64_t>{};
    if (!epochBox || epochBox->value.load() != epoch || !storage) return std::nullopt;
    if (deltas.empty()) {
        if (b > baseCount) return std::nullopt;
        auto entries = storage->offsets(a, b);
        if (static_cast<int64_t>(entries.size()) < b - a) return std::nullopt;
        return entries;
    }
    if (!deltas.onlyShifts()) {
        std::vector<uint64_t> out;
        out.reserve(static_cast<size_t>(b - a));
        for (int64_t n = a; n < b; ++n) {
            auto start = lineStart(n);
            if (!start) return std::nullopt;
            out.push_back(*start);
        }
        return out;
    }
    if (b > baseCount) return std::nullopt;
    auto entries = storage->offsets(a, b);
    if (static_cast<int64_t>(entries.size()) < b - a) return std::nullopt;
    // Deltas are sorted by base line: walk them alongside the lines.
    size_t next = 0;
    int64_t shift = 0;
    for (int64_t line = a; line < b; ++line) {
        while (next < deltas.size() && deltas[next].baseLine + 1 <= line) {
            shift += deltas[next].byteOffsetDelta;
            ++next;
        }
        auto& entry = entries[static_cast<size_t>(line - a)];
        entry = clampAtZero(static_cast<int64_t>(entry) + shift);
    }
    return entries;
}

}  // namespace tavrin::storage
