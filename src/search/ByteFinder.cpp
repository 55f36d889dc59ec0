/*
 * Finds a byte string in a buffer, exactly or with ASCII case ignored, lowercases ASCII in place,
 * and passes huge-page advice to the kernel. The public searches first settle an empty needle and
 * a haystack shorter than the needle, then take the AVX2 path on x86-64 processors that have it
 * and a portable one elsewhere. The AVX2 search relies on those checks, because its count of
 * candidate positions would wrap for a needle longer than the haystack. Both paths return the
 * lowest matching address, so the choice does not show in the result.
 */
#include "search/ByteFinder.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrin::search {
namespace {

const uint8_t* findPortable(const uint8_t* h, size_t n, const uint8_t* nd, size_t m) {
    return static_cast<const uint8_t*>(memmem(h, n, nd, m));
}

// The unsigned cast makes one comparison cover both ends of the range: 'Q' gives 16 and is folded
// to 'q', while '@' gives -1, which wraps to a huge value and stays as it is.
inline uint8_t foldedByte(uint8_t b) {
    return static_cast<uint8_t>(static_cast<unsigned>(b - 'A') < 26u ? b | 0x20 : b);
}

void lowercasePortable(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = foldedByte(p[i]);
}

// Whether `bytes` folded equal `lowered` (already folded).
inline bool foldedEqual(const uint8_t* bytes, const uint8_t* lowered, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (foldedByte(bytes[i]) != lowered[i]) return false;
    return true;
}

// Needs m >= 1, as it reads nd[0]. It also finishes the folded AVX2 search, where the n passed in
// can be m - 1; the loop then does not run.
const uint8_t* findFoldedPortable(const uint8_t* h, size_t n, const uint8_t* nd, size_t m) {
    for (size_t i = 0; i + m <= n; ++i)
        if (foldedByte(h[i]) == nd[0] && foldedEqual(h + i + 1, nd + 1, m - 1)) return h + i;
    return nullptr;
}

#if defined(__x86_64__)
// 32 bytes at p against `want`; with Folded, `caseBit` is set in each byte
// first.
template <bool Folded>
__attribute__((target("avx2"), always_inline)) inline __m256i bytesEqual(const uint8_t* p,
                                                                         __m256i caseBit,
                                                                         __m256i want) {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (Folded) bytes = _mm256_or_si256(bytes, caseBit);
    return _mm256_cmpeq_epi8(bytes, want);
}

// Compares the needle's first and last byte at 32 candidate positions at a
// time and verifies only the positions where both agree. Folded: the
// haystack's ASCII letters are taken in either case (the needle is folded
// already): a needle byte that is a letter is compared with the haystack
// byte with its 0x20 bit set, which only the two cases of that letter give;
// any other byte is compared as it is.
template <bool Folded>
__attribute__((target("avx2"))) const uint8_t* findAvx2(const uint8_t* h, size_t n,
                                                        const uint8_t* nd, size_t m) {
    // Setting 0x20 for a needle byte that is no letter would give false hits: '[' (0x5B) would
    // turn into '{' (0x7B), and the first and last byte are not looked at again by the
    // verification.
    const auto caseBitFor = [](uint8_t b) {
        return Folded && b >= 'a' && b <= 'z' ? char{0x20} : char{0};
    };
    // Start positions where the whole needle fits: n = 100 and m = 5 give 96, and the last one,
    // 95, ends at byte 99. Bounding the loops by this count also keeps the loads at offset m - 1
    // inside the haystack.
    const size_t candidates = n - m + 1;
    const __m256i first = _mm256_set1_epi8(static_cast<char>(nd[0]));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(nd[m - 1]));
    const __m256i firstCase = _mm256_set1_epi8(caseBitFor(nd[0]));
    const __m256i lastCase = _mm256_set1_epi8(caseBitFor(nd[m - 1]));
    // For a one-byte needle first and last are the same byte and nothing lies between; the test
    // keeps m - 2 from wrapping.
    const size_t middle = m >= 2 ? m - 2 : 0;
    const auto verified = [&](size_t at) {
        if constexpr (Folded) {
            return foldedEqual(h + at + 1, nd + 1, middle);
        } else {
            return std::memcmp(h + at + 1, nd + 1, middle) == 0;
        }
    };
    size_t i = 0;
    // 64 positions per step, one test for both halves: hits are rare, and
    // the loop's own work is most of the cost.
    for (; i + 64 <= candidates; i += 64) {
        const uint8_t* p = h + i;
        const uint8_t* q = h + i + m - 1;
        const __m256i low = _mm256_and_si256(bytesEqual<Folded>(p, firstCase, first),
                                             bytesEqual<Folded>(q, lastCase, last));
        const __m256i high = _mm256_and_si256(bytesEqual<Folded>(p + 32, firstCase, first),
                                              bytesEqual<Folded>(q + 32, lastCase, last));
        const __m256i either = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(either, either)) continue;
        // Bit k stands for position i + k. The inner cast to 32 bits matters for the high half as
        // well as the low one: movemask returns an int, and a match at its position 31 would
        // otherwise be sign-extended over the upper bits.
        uint64_t mask =
            static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
            (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32);
        while (mask != 0) {
            // Taking the lowest set bit first is what makes the result the first occurrence; mask
            // & (mask - 1) then drops that bit if verification fails.
            const auto bit = static_cast<unsigned>(__builtin_ctzll(mask));
            if (verified(i + bit)) return h + i + bit;
            mask &= mask - 1;
        }
    }
    for (; i + 32 <= candidates; i += 32) {
        auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(bytesEqual<Folded>(h + i, firstCase, first),
                             bytesEqual<Folded>(h + i + m - 1, lastCase, last))));
        while (mask != 0) {
            const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (verified(i + bit)) return h + i + bit;
            mask &= mask - 1;
        }
    }
    if constexpr (Folded) {
        // Fewer than 32 candidates are left. The remaining length is n - i, not the candidate
        // count, because the callee works out for itself where the needle still fits.
        return findFoldedPortable(h + i, n - i, nd, m);
    } else {
        for (; i < candidates; ++i) {
            if (h[i] == nd[0] && h[i + m - 1] == nd[m - 1] && verified(i)) return h + i;
        }
        return nullptr;
    }
}

__attribute__((target("avx2"))) void lowercaseAvx2(uint8_t* p, size_t n) {
    // AVX2 compares bytes only as signed values, so the range is moved to the bottom of the signed
    // scale: adding 63 takes 'A' to -128 and 'Z' to -103, and the limit is -102. '[' lands exactly
    // on -102 and '@' on 127, so neither counts as upper case.
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80 - 'A'));  // 'A' maps to INT8_MIN
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(0x80 - 'A' + 'Z' - 0x100 + 1));
    const __m256i bit = _mm256_set1_epi8(0x20);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        // Signed compare after the shift: A..Z become the 26 smallest values.
        const __m256i shifted = _mm256_add_epi8(v, bias);
        const __m256i upper = _mm256_cmpgt_epi8(limit, shifted);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i),
                            _mm256_or_si256(v, _mm256_and_si256(upper, bit)));
    }
    lowercasePortable(p + i, n - i);
}

bool hasAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

}  // namespace

const uint8_t* findBytes(const uint8_t* haystack, size_t haystackLength, const uint8_t* needle,
                         size_t needleLength) {
    if (needleLength == 0) return haystack;
    if (haystackLength < needleLength) return nullptr;
    // One byte leaves nothing to verify, so memchr does the whole job. The folded search has no
    // such shortcut, since a letter may appear there as either of two bytes.
    if (needleLength == 1)
        return static_cast<const uint8_t*>(std::memchr(haystack, needle[0], haystackLength));
#if defined(__x86_64__)
    if (hasAvx2()) return findAvx2<false>(haystack, haystackLength, needle, needleLength);
#endif
    return findPortable(haystack, haystackLength, needle, needleLength);
}

const uint8_t* findBytesFolded(const uint8_t* haystack, size_t haystackLength,
                               const uint8_t* needle, size_t needleLength) {
    if (needleLength == 0) return haystack;
    if (haystackLength < needleLength) return nullptr;
#if defined(__x86_64__)
    if (hasAvx2()) return findAvx2<true>(haystack, haystackLength, needle, needleLength);
#endif
    return findFoldedPortable(haystack, haystackLength, needle, needleLength);
}

void asciiLowercaseBytes(uint8_t* bytes, size_t length) {
#if defined(__x86_64__)
    if (hasAvx2()) {
        lowercaseAvx2(bytes, length);
        return;
    }
#endif
    lowercasePortable(bytes, length);
}

void adviseHugePages(void* data, size_t size) {
    constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
    // The start is rounded up and the end down, so memory outside the buffer is not advised. A 3
    // MiB buffer at address 1 MiB gives 2 MiB to 4 MiB, one page; a buffer that holds no whole
    // page gives end <= begin and is skipped.
    const auto begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tavrin::search
