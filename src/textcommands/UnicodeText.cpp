/*
 * Decodes, repairs, segments and case-maps UTF-8 text by byte offset. nextCodePoint decodes one
 * code point and moves the offset, and the scanning helpers step with it. Character walks handle
 * ASCII inline in the header's template and hand the stretches around other bytes to emitClusters,
 * which drives one ICU break iterator kept per thread. toUpper, toLower and nfc take a shortcut
 * for pure ASCII; otherwise the mappings write through an ICU byte sink and give the input back
 * unchanged when ICU reports an error.
 */
#include "textcommands/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

#include "text/AsciiCase.h"

namespace tavrin::textcommands::unicode {

// On entry i must be below s.size(), because U8_NEXT reads that byte before it looks at the
// length. An ill-formed sequence still moves i by at least one byte, so loops that step with this
// function come to an end.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    UChar32 c = 0;
    const auto length = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
    auto index = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, length, c);
    i = static_cast<size_t>(index);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void appendCodePoint(std::string& out, char32_t cp) {
    uint8_t buffer[4];
    int32_t n = 0;
    UBool error = false;
    // A surrogate such as U+D800, or a value above U+10FFFF, sets error and writes nothing; U+FFFD
    // (EF BF BD) is then appended in its place.
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(cp), error);
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are copied in bulk.
        size_t j = i;
        while (j < bytes.size() && static_cast<uint8_t>(bytes[j]) < 0x80) ++j;
        out.append(bytes.substr(i, j - i));
        i = j;
        if (i >= bytes.size()) break;
        const size_t start = i;
        UChar32 c = 0;
        // A 64-bit index lets the macro walk inputs longer than INT32_MAX bytes. For 41 FF 42 the
        // result is 41 EF BF BD 42: one bad byte becomes three, so the output can outgrow its
        // reservation.
        auto index = static_cast<int64_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), index,
                static_cast<int64_t>(bytes.size()), c);
        i = static_cast<size_t>(index);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

namespace {

// One character break iterator per thread: creating one is costly.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed creation is kept as null for the thread's lifetime; emitClusters checks for it.
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

bool isAsciiRun(std::string_view s) {
    for (char c : s)
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    return true;
}

}  // namespace

size_t emitClusters(std::string_view s, size_t from, size_t to, size_t stop,
                    const std::function<void(std::string_view)>& emit) {
    // The iterator is shared by the whole thread, so emit must not start another walk over
    // non-ASCII text: that would move the iterator to other text in mid-loop.
    auto* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    const std::string_view part = s.substr(from, to - from);
    UText* text = utext_openUTF8(nullptr, part.data(), static_cast<int64_t>(part.size()), &status);
    // Without an iterator or a text, the stretch up to stop goes out as one piece, so no byte is
    // lost and the caller still advances.
    if (!it || U_FAILURE(status)) {
        utext_close(text);
        emit(s.substr(from, stop - from));
        return stop;
    }
    it->setText(text, status);
    size_t next = from;
    int32_t start = it->first();
    // Boundaries in a UTF-8 UText are byte offsets, here relative to from. For "xe", U+0301, "y"
    // the caller passes from 1, to 5 and stop 4: bytes 1 to 4 are emitted, the "y" starts at 4 and
    // ends the loop, and 4 is returned.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        const size_t a = from + static_cast<size_t>(start);
        const size_t b = from + static_cast<size_t>(end);
        // The last lone ASCII byte is left to the caller's next round.
        if (a >= stop) break;
        emit(s.substr(a, b - a));
        next = b;
        start = end;
    }
    // The thread's iterator outlives this call and would go on referring to the caller's bytes, so
    // it is moved to a zero-length text before returning.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    it->setText(empty, status);
    utext_close(text);
    utext_close(empty);
    return next;
}

void forEachCharacter(std::string_view s, const std::function<void(std::string_view)>& fn) {
    forEachCharacterInline(s, fn);
}

size_t characterCount(std::string_view s) {
    // In ASCII each byte is one character, except that CR LF counts as one: "a\r\nb" has 4 bytes
    // and 3 characters.
    if (isAsciiRun(s)) {
        size_t n = s.size();
        for (size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == '\r' && s[i + 1] == '\n') --n;
        return n;
    }
    size_t n = 0;
    forEachCharacterInline(s, [&](std::string_view) { ++n; });
    return n;
}

bool isWhiteSpace(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Narrower than isWhiteSpace: a line feed fails here, while the no-break space U+00A0 passes both.
bool isTabOrSpaceSeparator(char32_t cp) {
    return cp == U'\t' || u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

// Limited to general category L, so a letter-like number such as U+2160 (Roman numeral one) is not
// a letter.
bool isLetter(char32_t cp) {
    return u_isalpha(static_cast<UChar32>(cp)) &&
           (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

// Wider than the decimal digits: U+00BD (one half) passes too.
bool hasNumericValue(char32_t cp) {
    return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLineBreak(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

char32_t firstCodePoint(std::string_view character) {
    // nextCodePoint needs a byte to read, so the empty case is answered before it is called.
    if (character.empty()) return U'\uFFFD';
    size_t i = 0;
    return nextCodePoint(character, i);
}

// True for an empty string as well, which is why indentLines leaves empty lines alone.
bool allWhiteSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size())
        if (!isWhiteSpace(nextCodePoint(s, i))) return false;
    return true;
}

namespace {

template <typename Map>
std::string mapCase(std::string_view s, Map map) {
    if (s.empty()) return {};
    std::string out;
    // The input size is just a first guess: a mapping can lengthen text, as U+0149 (2 bytes)
    // uppercases to two code points in 3 bytes.
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    map(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, status);
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

}  // namespace

std::string toUpper(std::string_view s) {
    if (isAsciiRun(s)) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    return mapCase(s, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8ToUpper("", 0, p, sink, nullptr, status);
    });
}

std::string toLower(std::string_view s) {
    if (isAsciiRun(s)) {
        return text::asciiLowercased(s);
    }
    return mapCase(s, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8ToLower("", 0, p, sink, nullptr, status);
    });
}

// The whole-string option makes the input a single segment, so "foo-bar" becomes "Foo-bar" and not
// "Foo-Bar". Splitting into words is left to capitalize.
std::string capitalizeWord(std::string_view s) {
    return mapCase(s, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8ToTitle("", U_TITLECASE_WHOLE_STRING, nullptr, p, sink, nullptr, status);
    });
}

std::string capitalize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        const char32_t cp = nextCodePoint(s, j);
        if (isWhiteSpace(cp)) {
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        // The code point at i is known not to be white space, so the word has at least one code
        // point and i moves on. White space is copied as it stands: "hELLO  wORLD" gives "Hello
        // World".
        size_t end = i;
        while (end < s.size()) {
            size_t k = end;
            if (isWhiteSpace(nextCodePoint(s, k))) break;
            end = k;
        }
        out += capitalizeWord(s.substr(i, end - i));
        i = end;
    }
    return out;
}

bool isUppercaseCharacter(std::string_view character) {
    size_t i = 0;
    const char32_t cp = nextCodePoint(character, i);
    // The property settles a single code point, including capitals without a lowercase mapping
    // such as U+1D400. "E" followed by U+0301 is two code points, so i stops at 1 of 3 bytes and
    // the mapping test below decides.
    if (i == character.size() && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE))
        return true;
    // Cased (lowercasing changes it) and unchanged by uppercasing.
    return toUpper(character) == character && toLower(character) != character;
}

bool isLowercaseCharacter(std::string_view character) {
    size_t i = 0;
    const char32_t cp = nextCodePoint(character, i);
    // Accepts single code points that have no uppercase form, such as U+0138, which the comparison
    // below would reject.
    if (i == character.size() && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE))
        return true;
    return toLower(character) == character && toUpper(character) != character;
}

std::string nfc(std::string_view s) {
    if (isAsciiRun(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
    // ICU functions return at once when handed a failed status, so an error from the check must
    // not reach the normalisation. "e" with U+0301 (3 bytes) comes out as U+00E9 (2 bytes).
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

}  // namespace tavrin::textcommands::unicode
