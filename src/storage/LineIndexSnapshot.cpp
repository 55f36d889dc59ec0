#include "storage/LineIndexSnapshot.h"

#include <algorithm>

namespace tavrin::storage {

namespace {
uint64_t clampAtZero(int64_t value) {
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}
}  // namespace

int64_t LineIndexSnapshot::lineCount() const {
    int64_t count = baseCount;
    for (const IndexDelta& d : deltas) count += d.lineCountChange;
    return count;
}

int64_t LineIndexSnapshot::byteDeltaSum() const {
    int64_t sum = 0;
    for (const IndexDelta& d : deltas) sum += d.byteOffsetDelta;
    return sum;
}

uint64_t LineIndexSnapshot::bytesScanned() const {
    return clampAtZero(static_cast<int64_t>(baseBytesScanned) + byteDeltaSum());
}

uint64_t LineIndexSnapshot::bufferLength() const {
    return clampAtZero(static_cast<int64_t>(baseBufferLength) + byteDeltaSum());
}

// A base offset moved by every delta that starts before it (other than
// `except`); a line starting exactly at an edit stays where it is.
uint64_t LineIndexSnapshot::shiftedBase(uint64_t baseOffset, const IndexDelta* except) const {
    int64_t value = static_cast<int64_t>(baseOffset);
    for (const IndexDelta& d : deltas) {
        if (&d != except && d.baseByteStart < baseOffset) value += d.byteOffsetDelta;
    }
    return clampAtZero(value);
}

std::optional<uint64_t> LineIndexSnapshot::lineStart(int64_t n) const {
    if (n < 0 || !storage) return std::nullopt;
    int64_t s = 0;
    for (const IndexDelta& d : deltas) {
        const int64_t change = d.lineCountChange;
        const int64_t documentLine = d.baseLine + s;
        if (documentLine >= n) break;
        if (change >= 1 && n <= documentLine + change) {
            const int64_t k = n - documentLine - 1;
            if (k < 0 || k >= static_cast<int64_t>(d.insertedLineBaseStarts.size()))
                return std::nullopt;
            return shiftedBase(d.insertedLineBaseStarts[static_cast<size_t>(k)], &d);
        }
        s += change;
    }
    const int64_t b = n - s;
    if (b < 0 || b >= baseCount) return std::nullopt;
    const uint64_t o = storage->offset(b);
    if (deltas.empty()) return o;
    return shiftedBase(o, nullptr);
}

std::optional<uint64_t> LineIndexSnapshot::lineEnd(int64_t n) const {
    if (n < 0 || n >= lineCount()) return std::nullopt;
    if (auto next = lineStart(n + 1)) return next;
    if (isComplete) return bufferLength();
    return std::nullopt;
}

std::optional<int64_t> LineIndexSnapshot::line(uint64_t containing) const {
    const int64_t count = lineCount();
    if (count <= 0) return std::nullopt;
    auto first = lineStart(0);
    if (!first) return std::nullopt;
    if (count == 1 || containing < *first) return 0;
    int64_t lower = 0;
    int64_t upper = count - 1;
    while (lower < upper) {
        int64_t mid = (lower + upper + 1) / 2;
        auto start = lineStart(mid);
        if (!start || *start > containing) {
            upper = mid - 1;
        } else {
            lower = mid;
        }
    }
    return lower;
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
    const bool onlyShifts = std::all_of(deltas.begin(), deltas.end(), [](const IndexDelta& d) {
        return d.lineCountChange == 0 && d.insertedLineBaseStarts.empty();
    });
    if (!onlyShifts) {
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
