/*
 * Converts text between UTF-8 and the detected encodings, one buffer at a time. Decoding goes
 * through decodePrefix, which picks a strict loop or an ICU converter and returns how far it got;
 * decodeAppend and decode turn a short result into a failure. decodeUnitsLenient runs the same
 * UTF-16/32 loops in a mode that writes U+FFFD and goes on. encode is the way back, and its legacy
 * path passes through UTF-16 because ICU works on that. The loops grow the output to a worst-case
 * size, write through a raw pointer, then shrink it, so those sizes must stay upper bounds.
 */
#include "storage/TranscoderCodec.h"
#include "text/Utf8Lead.h"

#include <unicode/ucnv.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace tavrin::storage::codec {

using text::nextScalar;
using text::utf8Lead;

namespace {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);
constexpr bool kHostLittle = std::endian::native == std::endian::little;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Writes one scalar value as UTF-8; returns the new end.
inline char* putUTF8(char* o, uint32_t c) {
    // Takes a scalar value and checks nothing: the caller must have ruled out surrogates and left
    // room for up to four bytes. U+20AC, for example, takes the third branch and gives E2 82 AC.
    if (c < 0x80) {
        *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
}

inline char* putReplacement(char* o) {
    std::memcpy(o, kReplacementUTF8.data(), 3);
    return o + 3;
}

bool isUTF16(DetectedEncoding e) {
    return e == DetectedEncoding::utf16LE || e == DetectedEncoding::utf16BE;
}
bool isUTF32(DetectedEncoding e) {
    return e == DetectedEncoding::utf32LE || e == DetectedEncoding::utf32BE;
}
bool isBigEndian(DetectedEncoding e) {
    return e == DetectedEncoding::utf16BE || e == DetectedEncoding::utf32BE;
}

template <bool BigEndian>
inline uint32_t unit16(const uint8_t* p) {
    return BigEndian ? (uint32_t{p[0]} << 8) | p[1] : p[0] | (uint32_t{p[1]} << 8);
}

template <bool BigEndian>
inline uint32_t unit32(const uint8_t* p) {
    return BigEndian
               ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
               : p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// UTF-16 → UTF-8. Strict: stops at the first unit that is not a scalar or a
// whole surrogate pair (or at a leftover odd byte) and returns its index.
// Lenient: replaces those and returns the input size.
template <bool BigEndian, bool Lenient>
size_t utf16ToUTF8(Bytes in, std::string& out, uint64_t* replacements,
                   std::optional<size_t>* firstReplacement) {
    const uint8_t* p = in.data();
    const size_t n = in.size();
    const size_t old = out.size();
    // A unit yields at most three bytes and a leftover odd byte one three-byte U+FFFD; a surrogate
    // pair needs four where its two units reserved six. Five input bytes reserve 2 × 3 + 3 = 9.
    out.resize(old + (n / 2) * 3 + (n % 2) * 3);
    char* const begin = out.data() + old;
    char* o = begin;
    // An ASCII unit has a zero high byte and a low byte below 0x80.
    constexpr uint64_t kNonASCII =
        (BigEndian == !kHostLittle) ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL;
    auto replace = [&](size_t at) {
        o = putReplacement(o);
        ++*replacements;
        if (firstReplacement && !*firstReplacement) *firstReplacement = at;
    };
    size_t i = 0;
    while (i + 1 < n) {
        // Eight units at a time while all are ASCII. Both words are ORed first, so a single mask
        // test covers the sixteen bytes; the mask is chosen for how the input's byte order looks
        // after a host-order load.
        if (i + 16 <= n && !((load64(p + i) | load64(p + i + 8)) & kNonASCII)) {
            constexpr int lo = BigEndian ? 1 : 0;
            for (int k = 0; k < 8; ++k) o[k] = static_cast<char>(p[i + 2 * k + lo]);
            o += 8;
            i += 16;
            continue;
        }
        uint32_t u = unit16<BigEndian>(p + i);
        if (u < 0xD800 || u > 0xDFFF) {
            o = putUTF8(o, u);
            i += 2;
        } else if (u <= 0xDBFF && i + 3 < n) {
            uint32_t low = unit16<BigEndian>(p + i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                o = putUTF8(o, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 4;
            } else if (Lenient) {
                // Only the high surrogate is used up, so the unit after it is judged afresh: D800
                // 0041 becomes U+FFFD followed by A.
                replace(i);
                i += 2;
            } else {
                break;
            }
        } else if (Lenient) {
            replace(i);
            i += 2;
        } else {
            // Leaves i on the rejected unit as the result; a high surrogate cut off by the end of
            // input lands here too.
            break;
        }
    }
    if (Lenient) {
        for (; i < n; ++i) replace(i);
    }
    out.resize(old + static_cast<size_t>(o - begin));
    return i;
}

template <bool BigEndian, bool Lenient>
size_t utf32ToUTF8(Bytes in, std::string& out, uint64_t* replacements,
                   std::optional<size_t>* firstReplacement) {
    const uint8_t* p = in.data();
    const size_t n = in.size();
    const size_t old = out.size();
    // Four bytes per unit is the longest UTF-8 form; each of up to three leftover bytes may become
    // a three-byte U+FFFD.
    out.resize(old + (n / 4) * 4 + (n % 4) * 3);
    char* const begin = out.data() + old;
    char* o = begin;
    size_t i = 0;
    auto replace = [&](size_t at) {
        o = putReplacement(o);
        ++*replacements;
        if (firstReplacement && !*firstReplacement) *firstReplacement = at;
    };
    for (; i + 3 < n; i += 4) {
        uint32_t u = unit32<BigEndian>(p + i);
        if (u < 0x110000 && (u < 0xD800 || u > 0xDFFF)) {
            o = putUTF8(o, u);
        } else if (Lenient) {
            replace(i);
        } else {
            break;
        }
    }
    if (Lenient) {
        for (; i < n; ++i) replace(i);
    }
    out.resize(old + static_cast<size_t>(o - begin));
    return i;
}

void encodeUTF16(std::string_view utf8, bool bigEndian, std::string& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto* end = p + utf8.size();
    const size_t old = out.size();
    // Two bytes out for each byte in is the upper bound: ASCII doubles, two- and three-byte
    // sequences give one unit, four-byte ones give a pair of four bytes.
    out.resize(old + utf8.size() * 2);
    auto* o = reinterpret_cast<uint8_t*>(out.data() + old);
    auto* const begin = o;
    auto put = [&](uint32_t u) {
        o[bigEndian ? 1 : 0] = static_cast<uint8_t>(u);
        o[bigEndian ? 0 : 1] = static_cast<uint8_t>(u >> 8);
        o += 2;
    };
    while (p < end) {
        if (end - p >= 8 && !(load64(p) & 0x8080808080808080ULL)) {
            for (int k = 0; k < 8; ++k) {
                o[2 * k + (bigEndian ? 1 : 0)] = p[k];
                o[2 * k + (bigEndian ? 0 : 1)] = 0;
            }
            o += 16;
            p += 8;
            continue;
        }
        // nextScalar gets no end pointer, so the text must consist of whole, valid sequences; it
        // also moves p forward.
        uint32_t c = nextScalar(p);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, whose top ten bits 0x3D and low ten bits 0x200 make D83D
            // DE00.
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    out.resize(old + static_cast<size_t>(o - begin));
}

void encodeUTF32(std::string_view utf8, bool bigEndian, std::string& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto* end = p + utf8.size();
    const size_t old = out.size();
    out.resize(old + utf8.size() * 4);
    auto* o = reinterpret_cast<uint8_t*>(out.data() + old);
    auto* const begin = o;
    while (p < end) {
        uint32_t c = nextScalar(p);
        for (int k = 0; k < 4; ++k) {
            o[bigEndian ? 3 - k : k] = static_cast<uint8_t>(c >> (8 * k));
        }
        o += 4;
    }
    out.resize(old + static_cast<size_t>(o - begin));
}

// UTF-16 code units (from ICU) → UTF-8. The input never holds an unpaired
// surrogate except a high one at its very end, which the caller keeps back.
void appendUChars(const UChar* u, size_t count, std::string& out) {
    const size_t old = out.size();
    out.resize(old + count * 3);
    char* const begin = out.data() + old;
    char* o = begin;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && u[i + 1] >= 0xDC00 &&
            u[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            o = putReplacement(o);
            continue;
        }
        o = putUTF8(o, c);
    }
    out.resize(old + static_cast<size_t>(o - begin));
}

// One ICU converter per legacy encoding and thread, substitution off in both
// directions, reset before every use.
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto* c : converters_) {
            if (c) ucnv_close(c);
        }
    }
    // Opens the converter on first use and keeps ownership; callers must not close it. A failed
    // open leaves the slot null, so the next call tries again. The reset matters because a
    // conversion that stopped on an error leaves state behind in the converter.
    UConverter* get(DetectedEncoding e) {
        auto& c = converters_[static_cast<size_t>(e)];
        if (!c) {
            UErrorCode err = U_ZERO_ERROR;
            c = ucnv_open(std::string(icuConverterName(e)).c_str(), &err);
            if (U_FAILURE(err)) {
                c = nullptr;
                return nullptr;
            }
            // With ICU's default callbacks a bad sequence would be replaced and the call would
            // succeed; the stop callbacks turn it into an error that decodeLegacyPrefix and
            // encodeLegacy can report.
            ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
            ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
            // Fallback mappings write a near match for a character, which would break the promise
            // of lossless encoding.
            ucnv_setFallback(c, false);
        }
        ucnv_reset(c);
        return c;
    }

private:
    std::array<UConverter*, kAllDetectedEncodings.size()> converters_{};
};

// An ICU converter holds conversion state and must not be used by two threads at once, hence one
// cache per thread.
UConverter* converterFor(DetectedEncoding e) {
    thread_local ConverterCache cache;
    return cache.get(e);
}

// Size of the UTF-16 buffer of one ICU call.
constexpr size_t kUCharBufferUnits = 32 * 1024;

// Decodes in rounds of one stack buffer. Text decoded before an error stays in out, and the result
// is the index where the rejected sequence starts.
size_t decodeLegacyPrefix(Bytes in, DetectedEncoding e, std::string& out) {
    UConverter* cv = converterFor(e);
    if (!cv) return 0;
    const char* const start = reinterpret_cast<const char*>(in.data());
    const char* src = start;
    const char* const srcEnd = start + in.size();
    UChar buf[kUCharBufferUnits];
    size_t kept = 0;  // a high surrogate held back from the previous round
    for (;;) {
        UChar* t = buf + kept;
        UErrorCode err = U_ZERO_ERROR;
        // The flush flag is true on each round since the whole input is at hand; a sequence cut by
        // the end is then reported as an error rather than held in the converter.
        ucnv_toUnicode(cv, &t, buf + kUCharBufferUnits, &src, srcEnd, nullptr, true, &err);
        size_t produced = static_cast<size_t>(t - buf);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            // The full buffer may end between the two halves of a pair. The high half is moved to
            // the front, where the next round writes its partner behind it; appended alone it
            // would become U+FFFD.
            kept = (produced > 0 && buf[produced - 1] >= 0xD800 && buf[produced - 1] <= 0xDBFF) ? 1
                                                                                                : 0;
            appendUChars(buf, produced - kept, out);
            if (kept) buf[0] = buf[produced - 1];
            continue;
        }
        appendUChars(buf, produced, out);
        if (U_SUCCESS(err)) return in.size();
        char invalid[32];
        int8_t invalidLength = sizeof invalid;
        UErrorCode err2 = U_ZERO_ERROR;
        ucnv_getInvalidChars(cv, invalid, &invalidLength, &err2);
        if (U_FAILURE(err2)) invalidLength = 0;
        // ICU has already read past the rejected bytes, so their number is taken off: with 12
        // bytes read and 2 of them invalid, the result is 10.
        size_t consumed = static_cast<size_t>(src - start);
        return consumed >= static_cast<size_t>(invalidLength)
                   ? consumed - static_cast<size_t>(invalidLength)
                   : 0;
    }
}

bool encodeLegacy(std::string_view utf8, DetectedEncoding e, std::string& out) {
    UConverter* cv = converterFor(e);
    if (!cv) return false;
    std::u16string units;
    units.reserve(utf8.size());
    std::string tmp;
    // Encoding in the host's own byte order makes the copied bytes valid char16_t values; the copy
    // also gives ICU properly aligned units.
    encodeUTF16(utf8, !kHostLittle, tmp);
    units.resize(tmp.size() / 2);
    std::memcpy(units.data(), tmp.data(), tmp.size());
    const size_t old = out.size();
    const UChar* src = reinterpret_cast<const UChar*>(units.data());
    const UChar* const srcEnd = src + units.size();
    size_t capacity = units.size() * static_cast<size_t>(ucnv_getMaxCharSize(cv)) + 16;
    out.resize(old + capacity);
    size_t written = 0;
    for (;;) {
        // Worked out again on each round, because resize may move the buffer; written marks how
        // much of it is already filled and src stays where ICU stopped.
        char* t = out.data() + old + written;
        char* const tEnd = out.data() + out.size();
        UErrorCode err = U_ZERO_ERROR;
        ucnv_fromUnicode(cv, &t, tEnd, &src, srcEnd, nullptr, true, &err);
        written = static_cast<size_t>(t - (out.data() + old));
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        if (U_FAILURE(err)) {
            out.resize(old);
            return false;
        }
        out.resize(old + written);
        return true;
    }
}

}  // namespace

size_t firstInvalidUTF8(Bytes in) {
    const uint8_t* p = in.data();
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        if (i + 16 <= n && !((load64(p + i) | load64(p + i + 8)) & 0x8080808080808080ULL)) {
            i += 16;
            continue;
        }
        uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        auto sequence = utf8Lead(b);
        if (!sequence) return i;
        const size_t len = sequence->length;
        const uint8_t lo = sequence->low, hi = sequence->high;
        // The length test comes first and keeps the reads inside the input: a final E2 82 is
        // rejected at E2. The second byte has a range of its own because some leads allow only
        // part of 80 to BF.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
        for (size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
        }
        i += len;
    }
    return n;
}

// A byte-order mark is not skipped here; callers that do not want U+FEFF in the text must leave it
// out of the input.
size_t decodePrefix(Bytes in, DetectedEncoding e, std::string& out) {
    uint64_t unused = 0;
    switch (e) {
        case DetectedEncoding::utf8:
        case DetectedEncoding::utf8WithBOM: {
            size_t valid = firstInvalidUTF8(in);
            out.append(reinterpret_cast<const char*>(in.data()), valid);
            return valid;
        }
        case DetectedEncoding::utf16LE:
            return utf16ToUTF8<false, false>(in, out, &unused, nullptr);
        case DetectedEncoding::utf16BE:
            return utf16ToUTF8<true, false>(in, out, &unused, nullptr);
        case DetectedEncoding::utf32LE:
            return utf32ToUTF8<false, false>(in, out, &unused, nullptr);
        case DetectedEncoding::utf32BE:
            return utf32ToUTF8<true, false>(in, out, &unused, nullptr);
        default:
            return decodeLegacyPrefix(in, e, out);
    }
}

bool decodeAppend(Bytes in, DetectedEncoding encoding, std::string& out) {
    const size_t old = out.size();
    if (decodePrefix(in, encoding, out) == in.size()) return true;
    out.resize(old);
    return false;
}

std::optional<std::string> decode(Bytes in, DetectedEncoding encoding) {
    std::string text;
    if (!decodeAppend(in, encoding, text)) return std::nullopt;
    return text;
}

// For an encoding other than UTF-16 or UTF-32 neither branch runs: nothing is appended and the
// result is 0.
uint64_t decodeUnitsLenient(Bytes in, DetectedEncoding e, std::string& out,
                            std::optional<size_t>* firstReplacement) {
    uint64_t replacements = 0;
    if (isUTF16(e)) {
        if (isBigEndian(e)) {
            utf16ToUTF8<true, true>(in, out, &replacements, firstReplacement);
        } else {
            utf16ToUTF8<false, true>(in, out, &replacements, firstReplacement);
        }
    } else if (isUTF32(e)) {
        if (isBigEndian(e)) {
            utf32ToUTF8<true, true>(in, out, &replacements, firstReplacement);
        } else {
            utf32ToUTF8<false, true>(in, out, &replacements, firstReplacement);
        }
    }
    return replacements;
}

// Writes no byte-order mark, not even for utf8WithBOM. UTF-8 output is a plain copy without a
// validity check. Only the legacy path can return false.
bool encode(std::string_view utf8, DetectedEncoding e, std::string& out) {
    switch (e) {
        case DetectedEncoding::utf8:
        case DetectedEncoding::utf8WithBOM:
            out.append(utf8);
            return true;
        case DetectedEncoding::utf16LE:
            encodeUTF16(utf8, false, out);
            return true;
        case DetectedEncoding::utf16BE:
            encodeUTF16(utf8, true, out);
            return true;
        case DetectedEncoding::utf32LE:
            encodeUTF32(utf8, false, out);
            return true;
        case DetectedEncoding::utf32BE:
            encodeUTF32(utf8, true, out);
            return true;
        default:
            return encodeLegacy(utf8, e, out);
    }
}

}  // namespace tavrin::storage::codec
