#pragma once
// The record state machine run over a buffer in 64-byte blocks: bit masks of
// delimiters, terminators, quotes and CRs find record ends without a byte-by-
// byte walk wherever the quoting is regular. Included by one translation unit
// built for the baseline instruction set and one built for AVX2; everything
// here has internal linkage so that the two builds never mix.

#include <immintrin.h>

#include <algorithm>

#include "csv/CSVRecordIndex.h"

namespace tavrin::csv {

namespace {

// The bytes of one 64-byte block equal to each of four values, as bit masks.
struct BlockMasks {
    uint64_t d, n, q, c;
};

#ifdef __AVX2__
inline uint64_t maskOf(__m256i lo, __m256i hi, __m256i v) {
    const uint64_t a = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)));
    const uint64_t b = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)));
    return a | (b << 32);
}
struct MaskMaker {
    __m256i vD, vN, vQ, vC;
    bool withCR;
    MaskMaker(uint8_t d, uint8_t n, bool cr)
        : vD(_mm256_set1_epi8(static_cast<char>(d))),
          vN(_mm256_set1_epi8(static_cast<char>(n))),
          vQ(_mm256_set1_epi8(static_cast<char>(kQuote))),
          vC(_mm256_set1_epi8(static_cast<char>(kCR))),
          withCR(cr) {}
    BlockMasks operator()(const uint8_t* p) const {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        return {maskOf(lo, hi, vD), maskOf(lo, hi, vN), maskOf(lo, hi, vQ),
                withCR ? maskOf(lo, hi, vC) : 0};
    }
};
#else
inline uint64_t maskOf(const __m128i* x, __m128i v) {
    const uint64_t a = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x[0], v)));
    const uint64_t b = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x[1], v)));
    const uint64_t c = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x[2], v)));
    const uint64_t d = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x[3], v)));
    return a | (b << 16) | (c << 32) | (d << 48);
}
struct MaskMaker {
    __m128i vD, vN, vQ, vC;
    bool withCR;
    MaskMaker(uint8_t d, uint8_t n, bool cr)
        : vD(_mm_set1_epi8(static_cast<char>(d))),
          vN(_mm_set1_epi8(static_cast<char>(n))),
          vQ(_mm_set1_epi8(static_cast<char>(kQuote))),
          vC(_mm_set1_epi8(static_cast<char>(kCR))),
          withCR(cr) {}
    BlockMasks operator()(const uint8_t* p) const {
        __m128i x[4];
        for (int k = 0; k < 4; ++k)
            x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return {maskOf(x, vD), maskOf(x, vN), maskOf(x, vQ), withCR ? maskOf(x, vC) : 0};
    }
};
#endif

// Bit i set when an odd number of bits 0…i are set.
inline uint64_t prefixXor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

inline void emitRecord(CSVRecordScanState& st, int64_t& recordStart, int64_t endAbs,
                       CSVRecordIndex::Batch& batch) {
    batch.rowStarts.push_back(static_cast<uint64_t>(recordStart));
    batch.fieldCounts.push_back(
        static_cast<uint16_t>(std::min<int64_t>(st.fieldCount, kMaxStoredFieldCount)));
    if (st.anomaly) batch.anomalies.push_back(static_cast<uint32_t>(batch.rowStarts.size() - 1));
    st.endRecord();
    recordStart = endAbs;
}

// Handles `gap` ordinary bytes (none of delimiter, terminator, quote, CR).
inline void ordinaryBytes(CSVRecordScanState& st) {
    switch (st.state) {
        case 0:
            st.atFieldStart = false;
            break;
        case 1:
            break;
        default:  // 2 or 3: the first ordinary byte is damage and returns to state 0
            st.state = 0;
            st.anomaly = true;
            st.atFieldStart = false;
            break;
    }
}

inline void scanRecordsKernel(const uint8_t* data, size_t size, int64_t base,
                              CSVRecordScanState& st, int64_t& recordStart,
                              CSVRecordIndex::Batch& batch) {
    const uint8_t D = st.delimiter, NL = st.newline;
    const bool crIsNewline = NL == kCR;
    const MaskMaker masks(D, NL, !crIsNewline);
    size_t i = 0;
    // A delimiter that is also a quote, CR or terminator byte overlaps the
    // masks; such tables take the byte-by-byte walk below.
    const bool plainDelimiter = D != kQuote && D != kCR && D != NL;
    while (plainDelimiter && i + 64 <= size) {
        const uint8_t* p = data + i;
        const BlockMasks m = masks(p);
        const uint64_t dm = m.d, nm = m.n, qm = m.q, cm = m.c;
        if (st.state <= 2) {
            // Where every quote is well placed (opening at a field start,
            // closing before a delimiter, terminator, CR LF or a doubled
            // quote), the quote parity tells which bytes are quoted and the
            // block needs no byte-by-byte walk. A block may start right after
            // a closing quote (state 2) and end on one (or on its CR).
            const uint64_t inq = prefixXor(qm) ^ (st.state == 1 ? ~0ULL : 0ULL);
            const uint64_t opening = qm & inq;
            const uint64_t closing = qm & ~inq;
            const uint64_t validPrev = ((dm | nm) & ~inq) | closing;
            const bool openAtStart = (st.state == 0 && st.atFieldStart) || st.state == 2;
            const uint64_t validOpen = (validPrev << 1) | (openAtStart ? 1ULL : 0ULL);
            const uint64_t follows =
                ((qm | dm | nm) >> 1) | ((cm >> 1) & (nm >> 2)) | (1ULL << 63) | ((cm >> 63) << 62);
            const bool startFollows =
                st.state != 2 || ((qm | dm | nm) & 1) || ((cm & 1) && (nm & 2));
            if (startFollows && (opening & ~validOpen) == 0 && (closing & ~follows) == 0) {
                const uint64_t dOut = dm & ~inq;
                const uint64_t nOut = nm & ~inq;
                uint64_t rest = ~0ULL;
                uint64_t nl = nOut;
                while (nl) {
                    const unsigned j = static_cast<unsigned>(__builtin_ctzll(nl));
                    const uint64_t upTo = j == 63 ? ~0ULL : ((1ULL << (j + 1)) - 1);
                    st.fieldCount += __builtin_popcountll(dOut & rest & upTo);
                    emitRecord(st, recordStart, base + static_cast<int64_t>(i + j + 1), batch);
                    rest = j == 63 ? 0 : ~upTo;
                    nl &= nl - 1;
                }
                st.fieldCount += __builtin_popcountll(dOut & rest);
                if (inq >> 63) {
                    st.state = 1;
                    st.atFieldStart = false;
                } else if (closing >> 63) {
                    st.state = 2;  // the next byte decides
                    st.atFieldStart = false;
                } else if ((closing >> 62) & (cm >> 63)) {
                    st.state = 3;  // CR after a closing quote; a terminator must follow
                    st.atFieldStart = false;
                } else {
                    st.state = 0;
                    // The field-start flag: cleared by any byte after the last
                    // delimiter or terminator that is not an unquoted CR.
                    const uint64_t stops = (dOut | nOut) & rest;
                    const uint64_t after =
                        stops ? (~0ULL << (63 - __builtin_clzll(stops)) << 1) : ~0ULL;
                    const uint64_t others = ~(dOut | nOut | (cm & ~inq & ~qm)) & after & rest;
                    if (others)
                        st.atFieldStart = false;
                    else if (stops)
                        st.atFieldStart = true;
                }
                i += 64;
                continue;
            }
        }
        uint64_t hits = dm | nm | qm | cm;
        unsigned pos = 0;  // next unhandled byte in the block
        while (hits) {
            const unsigned j = static_cast<unsigned>(__builtin_ctzll(hits));
            hits &= hits - 1;
            if (j > pos) ordinaryBytes(st);
            pos = j + 1;
            if (st.step(p[j]))
                emitRecord(st, recordStart, base + static_cast<int64_t>(i + j + 1), batch);
        }
        if (pos < 64) ordinaryBytes(st);
        i += 64;
    }
    for (; i < size; ++i) {
        if (st.step(data[i]))
            emitRecord(st, recordStart, base + static_cast<int64_t>(i + 1), batch);
    }
}

}  // namespace

}  // namespace tavrin::csv
