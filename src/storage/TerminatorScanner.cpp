#include "storage/TerminatorScanner.h"

#include <immintrin.h>

#include <cstring>

namespace tavrin::storage {

namespace {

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

}  // namespace

size_t scanTerminators(const uint8_t* data, size_t count, uint8_t terminator, uint64_t base,
                       std::vector<uint64_t>& starts, size_t limit) {
    if (limit == 0 || count == 0) return 0;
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

}  // namespace tavrin::storage
