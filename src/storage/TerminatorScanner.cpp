#include "storage/TerminatorScanner.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "storage/HugePages.h"

namespace tavrin::storage {

namespace {

// Blocks from this size on get their starts array sized before the scan.
constexpr size_t kSizedStartsBytes = size_t{4} << 20;

// Returns bytes consumed; see scanTerminators.
template <bool Emit>
size_t scanScalarTail(const uint8_t* data, size_t from, size_t count, uint8_t terminator,
                      uint64_t base, std::vector<uint64_t>& starts, size_t& remaining,
                      size_t& found) {
    for (size_t j = from; j < count; ++j) {
        if (data[j] == terminator) {
            ++found;
            if constexpr (Emit) {
                starts.push_back(base + j + 1);
                if (--remaining == 0) return j + 1;
            }
        }
    }
    return count;
}

// Counts the terminators of one block's match mask (bit k = byte i + k) or,
// when emitting, records the line start after each; returns the offset just
// past the terminator that used up `remaining`, else 0.
template <bool Emit>
inline size_t takeMask(uint32_t mask, size_t i, uint64_t base, std::vector<uint64_t>& starts,
                       size_t& remaining, size_t& found) {
    if constexpr (!Emit) {
        found += static_cast<size_t>(__builtin_popcount(mask));
    } else {
        while (mask != 0) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            ++found;
            starts.push_back(base + i + bit + 1);
            if (--remaining == 0) return i + bit + 1;
        }
    }
    return 0;
}

template <bool Emit>
__attribute__((target("avx2"))) size_t scanAVX2(const uint8_t* data, size_t count,
                                                uint8_t terminator, uint64_t base,
                                                std::vector<uint64_t>& starts, size_t remaining,
                                                size_t& found) {
    const __m256i needle = _mm256_set1_epi8(static_cast<char>(terminator));
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        uint32_t mask =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, needle)));
        if (size_t end = takeMask<Emit>(mask, i, base, starts, remaining, found)) return end;
    }
    return scanScalarTail<Emit>(data, i, count, terminator, base, starts, remaining, found);
}

template <bool Emit>
size_t scanSSE2(const uint8_t* data, size_t count, uint8_t terminator, uint64_t base,
                std::vector<uint64_t>& starts, size_t remaining, size_t& found) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(terminator));
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
        if (size_t end = takeMask<Emit>(mask, i, base, starts, remaining, found)) return end;
    }
    return scanScalarTail<Emit>(data, i, count, terminator, base, starts, remaining, found);
}

bool hasAVX2() {
    static const bool value = __builtin_cpu_supports("avx2");
    return value;
}

bool hasAVX2WithBitInstructions() {
    static const bool value = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                              __builtin_cpu_supports("popcnt");
    return value;
}

// Every start of a block, with no limit to watch: written to `out`, which has
// room for count + 1 entries. A 64-byte block (two compares, one mask) holds
// no terminator or one in most text (lines of tens of bytes or more), so the
// first start of a block is written whatever the mask (a block without one
// leaves a value the next write replaces) and only blocks with two or more
// branch: about half the work per byte of 32-byte blocks. Returns the end of
// what was written.
__attribute__((target("avx2,bmi,popcnt"))) uint64_t* emitAllAVX2(const uint8_t* data, size_t count,
                                                                 uint8_t terminator, uint64_t base,
                                                                 uint64_t* out) {
    const __m256i needle = _mm256_set1_epi8(static_cast<char>(terminator));
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        const auto lowMask =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, needle)));
        const auto highMask =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, needle)));
        const uint64_t mask = lowMask | (static_cast<uint64_t>(highMask) << 32);
        const uint64_t after = base + i + 1;
        out[0] = after + _tzcnt_u64(mask);
        const auto n = static_cast<unsigned>(_mm_popcnt_u64(mask));
        if (__builtin_expect(n > 1, 0)) {
            uint64_t* next = out + 1;
            for (uint64_t rest = _blsr_u64(mask); rest != 0; rest = _blsr_u64(rest))
                *next++ = after + _tzcnt_u64(rest);
        }
        out += n;
    }
    for (; i < count; ++i) {
        if (data[i] == terminator) *out++ = base + i + 1;
    }
    return out;
}

// The unlimited scan goes through a buffer of this many bytes' worth of
// starts at most (its pages are touched only as far as starts are found).
constexpr size_t kEmitBlockBytes = 1 << 20;

void emitAll(const uint8_t* data, size_t count, uint8_t terminator, uint64_t base,
             std::vector<uint64_t>& starts) {
    thread_local std::unique_ptr<uint64_t[]> buffer;
    if (!buffer) buffer.reset(new uint64_t[kEmitBlockBytes + 1]);
    for (size_t at = 0; at < count; at += kEmitBlockBytes) {
        const size_t length = std::min(kEmitBlockBytes, count - at);
        uint64_t* end = emitAllAVX2(data + at, length, terminator, base + at, buffer.get());
        starts.insert(starts.end(), buffer.get(), end);
    }
}

}  // namespace

size_t scanTerminators(const uint8_t* data, size_t count, uint8_t terminator, uint64_t base,
                       std::vector<uint64_t>& starts, size_t limit) {
    if (limit == 0 || count == 0) return 0;
    if (limit >= count && hasAVX2WithBitInstructions()) {
        // Fewer terminators than bytes: the limit cannot be reached.
        emitAll(data, count, terminator, base, starts);
        return count;
    }
    size_t found = 0;
    return hasAVX2() ? scanAVX2<true>(data, count, terminator, base, starts, limit, found)
                     : scanSSE2<true>(data, count, terminator, base, starts, limit, found);
}

size_t countTerminators(const uint8_t* data, size_t count, uint8_t terminator) {
    std::vector<uint64_t> unused;
    size_t found = 0;
    if (hasAVX2()) {
        scanAVX2<false>(data, count, terminator, 0, unused, SIZE_MAX, found);
    } else {
        scanSSE2<false>(data, count, terminator, 0, unused, SIZE_MAX, found);
    }
    return found;
}

std::vector<uint64_t> terminatorStarts(const uint8_t* data, size_t count, uint8_t terminator) {
    std::vector<uint64_t> starts;
    if (count >= kSizedStartsBytes) {
        const size_t found = countTerminators(data, count, terminator);
        starts.reserve(found);
        adviseHugePages(starts.data(), found * sizeof(uint64_t));
        populatePages(starts.data(), found * sizeof(uint64_t));
    }
    scanTerminators(data, count, terminator, 0, starts);
    return starts;
}

}  // namespace tavrin::storage
