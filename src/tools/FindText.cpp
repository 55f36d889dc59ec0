/*
 * Prepares UTF-8 text for searching and display: lower-casing, composing, trimming and cutting it
 * after a number of visible characters. Lower-casing, composing and cutting first try a byte-wise
 * path for ASCII and turn to ICU for the rest; an ICU failure is not reported but leads to a
 * simpler result. The two Unicode trims share one loop and differ in the test they pass to it.
 * Functions that return a string_view point into the caller's text, which must outlive the result.
 * The one piece of shared state is a case map that is built once and then only read.
 */
#include "tools/FindText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>

#include "text/AsciiCase.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::tools {

namespace {

struct CaseMapDeleter {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Made on the first call and kept for the life of the process. C++ lets one thread initialize a
// static local while the others wait, so no lock is needed here.
UCaseMap* rootCaseMap() {
    // A case map is read-only once made and may be shared between threads.
    static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

// Code point at `at` of a well-formed UTF-8 text and the byte after it.
UChar32 codePointAt(std::string_view text, size_t at, size_t& next) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(at);
    // U8_NEXT moves i past the code point it read. On an ill-formed sequence it still advances and
    // sets c negative, so the loop in trimWith cannot stall.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    next = static_cast<size_t>(i);
    return c;
}

// The mirror of codePointAt: `start` receives the first byte of the code point that ends just
// before `end`. `end` must be greater than 0.
UChar32 codePointBefore(std::string_view text, size_t end, size_t& start) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(end);
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    start = static_cast<size_t>(i);
    return c;
}

// Walks inward from both ends by whole code points, so a multi-byte character is never split. The
// backward pass stops at `begin`, so text that is stripped entirely gives an empty string. With
// tabs and spaces stripped, "\t a " gives begin 2 and end 3, hence "a".
template <typename Strip>
std::string trimWith(std::string_view text, Strip strip) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!strip(codePointAt(text, begin, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end;
        if (!strip(codePointBefore(text, end, start))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Tab is a control character, not a space separator, so the category test alone would miss it.
bool isSpaceSeparatorOrTab(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string lowercaseUtf8(std::string_view bytes) {
    if (text::isAscii(bytes)) {
        return text::asciiLowercased(bytes);
    }
    // ICU gets well-formed UTF-8 only; other input goes through the line decoder first. The copy
    // also serves as the result when the mapping fails.
    const std::string decoded =
        text::isValidUtf8(bytes) ? std::string(bytes) : text::decodeLineBytes(bytes).text;
    // Lower-casing can lengthen text: U+0130 takes two bytes and becomes "i" plus U+0307, three
    // bytes. The spare room makes a second pass rare; 4 bytes of input get a buffer of 4 + 2 + 16
    // = 22.
    std::string out(decoded.size() + decoded.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            ucasemap_utf8ToLower(rootCaseMap(), out.data(), static_cast<int32_t>(out.size()),
                                 decoded.data(), static_cast<int32_t>(decoded.size()), &status);
        // On overflow ICU still returns the full length needed, so the second attempt has a buffer
        // that fits.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return decoded;
        // The buffer is usually longer than the result; without this the string would end in NUL
        // bytes.
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return decoded;
}

std::string_view firstGraphemes(std::string_view text, size_t count) {
    if (count == 0) return text.substr(0, 0);
    // ASCII other than CR before LF is one cluster per byte.
    size_t ascii = 0;
    // The scan looks one byte beyond `count`, because a combining mark there would belong to the
    // last cluster. For "abc" and count 2 it reaches 3 and "ab" is returned at once; for "e" plus
    // U+0301 and count 1 it stops at 1 and ICU decides.
    while (ascii < text.size() && ascii <= count && static_cast<uint8_t>(text[ascii]) < 0x80 &&
           text[ascii] != '\r')
        ++ascii;
    if (ascii > count || ascii == text.size()) return text.substr(0, std::min(count, text.size()));

    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        return text.substr(0, std::min(count, text.size()));
    }
    // Over a UTF-8 UText the iterator reports byte offsets, not UTF-16 ones, so a boundary can be
    // used directly as a length in `text`.
    it->setText(ut, status);
    int32_t boundary = it->first();
    for (size_t n = 0; n < count; ++n) {
        const int32_t next = it->next();
        // With fewer clusters than asked for, `boundary` stays at the end of the text and all of
        // it is returned.
        if (next == icu::BreakIterator::DONE) break;
        boundary = next;
    }
    utext_close(ut);
    return text.substr(0, static_cast<size_t>(boundary));
}

// Bytes suffice here, since space and tab never occur inside a multi-byte UTF-8 sequence.
std::string_view trimSpacesAndTabs(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return text.substr(0, 0);
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string trimUnicodeSpacesAndTabs(std::string_view text) {
    return trimWith(text, isSpaceSeparatorOrTab);
}

std::string trimWhitespaceAndLineBreaks(std::string_view text) {
    // U+2028 and U+2029 have categories of their own, outside the space separators, so they are
    // named one by one.
    return trimWith(text, [](UChar32 c) {
        return isSpaceSeparatorOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 ||
               c == 0x2029;
    });
}

std::string composedUtf8(std::string_view text) {
    if (text::isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    // This normalizer call works on UTF-16, hence the conversion there and back. "e" plus U+0301,
    // three bytes, comes back as the two bytes of U+00E9.
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

}  // namespace tavrin::tools
