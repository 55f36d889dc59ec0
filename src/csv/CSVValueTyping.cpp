// Reading cell texts as numbers, amounts and dates, and the fixed-width keys
// whose unsigned big-endian byte order is the wanted value order.

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "csv/CSVAnalysis.h"
#include "platform/OwnJsonFiles.h"
#include "text/AsciiCase.h"
#include "text/ParseDouble.h"

namespace tavrin::csv {

// Cuts tabs and Unicode space separators from both ends and returns a view into the caller's text,
// which must outlive it. Line breaks are kept.
std::string_view trimWhiteSpace(std::string_view text) {
    // Sets len to the byte length of the character it tested, so the loops below step over whole
    // characters and never cut one in half.
    auto isSpaceAt = [&](size_t i, bool forward, size_t& len) -> bool {
        // Decode one scalar at i (forward) or ending at i (backward).
        int32_t pos = static_cast<int32_t>(i);
        UChar32 c;
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        const int32_t n = static_cast<int32_t>(text.size());
        if (forward) {
            const int32_t start = pos;
            U8_NEXT(s, pos, n, c);
            len = static_cast<size_t>(pos - start);
        } else {
            // U8_PREV moves pos back to the start of the character that ends here; the distance is
            // its length.
            const int32_t endPos = pos;
            U8_PREV(s, 0, pos, c);
            len = static_cast<size_t>(endPos - pos);
        }
        if (c == 0x09) return true;
        // ICU gives a negative value for ill-formed UTF-8, which counts as text and stops the
        // trimming.
        if (c < 0) return false;
        if (c < 0x80) return c == 0x20;
        // Covers spaces outside ASCII, such as U+00A0 and U+3000.
        return u_charType(c) == U_SPACE_SEPARATOR;
    };
    size_t b = 0, e = text.size(), len = 0;
    while (b < e && isSpaceAt(b, true, len)) b += len;
    while (e > b && isSpaceAt(e, false, len)) e -= len;
    return text.substr(b, e - b);
}

namespace {
bool isASCII(std::string_view t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}
}  // namespace

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        return text::asciiLowercased(text);
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Brings text to Unicode form NFC, so that e followed by U+0301 equals the single character é.
// ASCII is already in that form, and if ICU reports an error the text comes back unchanged.
std::string composed(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString n = nfc->normalize(u, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    n.toUTF8String(out);
    return out;
}

// These names are written by toJSON and read back through sortTypeFromRaw. Renaming one makes
// specs saved under the old name unreadable.
std::string_view toRaw(CSVColumnSortType type) {
    switch (type) {
        case CSVColumnSortType::text:
            return "text";
        case CSVColumnSortType::textBinary:
            return "textBinary";
        case CSVColumnSortType::natural:
            return "natural";
        case CSVColumnSortType::numeric:
            return "numeric";
        case CSVColumnSortType::currency:
            return "currency";
        case CSVColumnSortType::date:
            return "date";
    }
    return "text";
}

std::optional<CSVColumnSortType> sortTypeFromRaw(std::string_view raw) {
    // Searching through toRaw keeps both directions in step, but a new type must also be added to
    // this list.
    for (auto t :
         {CSVColumnSortType::text, CSVColumnSortType::textBinary, CSVColumnSortType::natural,
          CSVColumnSortType::numeric, CSVColumnSortType::currency, CSVColumnSortType::date})
        if (toRaw(t) == raw) return t;
    return std::nullopt;
}

std::string_view title(CSVColumnSortType type) {
    switch (type) {
        case CSVColumnSortType::text:
            return "Text (alphabetical)";
        case CSVColumnSortType::textBinary:
            return "Text (case-sensitive bytes)";
        case CSVColumnSortType::natural:
            return "Natural (Finder-style)";
        case CSVColumnSortType::numeric:
            return "Numeric";
        case CSVColumnSortType::currency:
            return "Currency";
        case CSVColumnSortType::date:
            return "Date";
    }
    return "";
}

std::string CSVSortSpec::toJSON() const {
    // The ordered variant keeps the keys in insertion order, so equal specs give equal text.
    nlohmann::ordered_json j;
    j["column"] = column;
    j["type"] = std::string(toRaw(type));
    j["ascending"] = ascending;
    return j.dump();
}

std::optional<CSVSortSpec> CSVSortSpec::fromJSON(std::string_view json) {
    auto parsed = platform::parseJsonText(json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto& j = *parsed;
    if (!j.contains("column") || !j.contains("type") || !j.contains("ascending"))
        return std::nullopt;
    // The kinds are tested first because get throws on a value of the wrong kind.
    if (!j["column"].is_number_integer() || !j["type"].is_string() || !j["ascending"].is_boolean())
        return std::nullopt;
    auto type = sortTypeFromRaw(j["type"].get<std::string>());
    if (!type) return std::nullopt;
    const int64_t column = j["column"].get<int64_t>();
    if (column < 0) return std::nullopt;
    return CSVSortSpec{column, *type, j["ascending"].get<bool>()};
}

namespace CSVAnalysis {

std::optional<uint64_t> numericKey(std::string_view text) {
    auto v = text::parseDouble(text);
    if (!v || std::isnan(*v)) return std::nullopt;
    int64_t b;
    std::memcpy(&b, &*v, 8);
    if (b < 0) return ~static_cast<uint64_t>(b);
    return static_cast<uint64_t>(b) | 0x8000000000000000ULL;
}

// Orders integers by their exact digits, where numericKey would round: 9007199254740992 and
// 9007199254740993 share one double. The keys are comparable within one sign only, since -5 gives
// 0xFFFFFFFFFFFFFFFA, far above the key 5 of 5. Text that is not a plain integer gets the middle
// value.
uint64_t integerTieKey(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return 0x8000000000000000ULL;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return 0x8000000000000000ULL;
        // The loop goes on after an overflow so that a later non-digit still yields the middle
        // value.
        if (overflow) continue;
        uint64_t next;
        if (__builtin_mul_overflow(value, 10ULL, &next) ||
            __builtin_add_overflow(next, static_cast<uint64_t>(c - '0'), &next)) {
            overflow = true;
            continue;
        }
        value = next;
    }
    // Values too large for 64 bits share the extreme key on the far side of their sign.
    if (overflow) return negative ? 0 : ~0ULL;
    return negative ? ~value : value;
}

// Strips currency signs, grouping commas and spaces and turns accounting parentheses into a minus:
// (1,234.50) gives -1234.50. Other characters stay, so the result need not be a number.
std::string normalizeCurrency(std::string_view text) {
    std::string_view t = trimWhiteSpace(text);
    bool negative = false;
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
        negative = true;
        t = t.substr(1, t.size() - 2);
    }
    std::string rest;
    rest.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        // Compares the whole UTF-8 sequence, so no stray byte of a symbol is left behind.
        if (t.compare(i, 3, "\xE2\x82\xAC") == 0) {  // €
            i += 3;
            continue;
        }
        if (t.compare(i, 2, "\xC2\xA3") == 0 || t.compare(i, 2, "\xC2\xA5") == 0) {  // £ ¥
            i += 2;
            continue;
        }
        const char c = t[i];
        if (c != '$' && c != ',' && c != ' ') rest.push_back(c);
        ++i;
    }
    // The sign is looked for after the symbols are gone, so $-5 and -$5 both give -5. Inside
    // parentheses it flips back: (-5) gives 5.
    if (!rest.empty() && rest[0] == '-') {
        negative = !negative;
        rest.erase(0, 1);
    }
    if (rest.empty()) return {};
    return negative ? "-" + rest : rest;
}

namespace {
// Reads at most maxDigits digits and leaves further ones at pos, where the caller's separator test
// meets them. The callers' limit of four digits keeps value far from overflow.
bool readDigits(std::string_view t, size_t& pos, int maxDigits, int& value,
                int* digitsRead = nullptr) {
    int n = 0;
    value = 0;
    while (n < maxDigits && pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        value = value * 10 + (t[pos] - '0');
        ++pos;
        ++n;
    }
    if (digitsRead) *digitsRead = n;
    return n > 0;
}
}  // namespace

// Reads year-month-day or month-day-year with one repeated separator and an optional time, and
// packs the parts into an integer that sorts by time. Text behind the time parts, such as a zone,
// does not affect the key.
std::optional<uint64_t> dateKey(std::string_view t) {
    size_t pos = 0;
    int a, b, c;
    if (!readDigits(t, pos, 4, a)) return std::nullopt;
    if (pos >= t.size() || (t[pos] != '-' && t[pos] != '.' && t[pos] != '/')) return std::nullopt;
    const char sep = t[pos++];
    if (!readDigits(t, pos, 2, b)) return std::nullopt;
    if (pos >= t.size() || t[pos] != sep) return std::nullopt;
    ++pos;
    if (!readDigits(t, pos, 4, c)) return std::nullopt;
    int year, month, day;
    // A first number above 31 must be a year. Otherwise it is the month: 03/04/2024 is March 4.
    if (a > 31) {
        year = a;
        month = b;
        day = c;
    } else {
        month = a;
        day = b;
        year = c;
    }
    // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970. Three-digit years fail the
    // range test below.
    if (year < 70)
        year += 2000;
    else if (year < 100)
        year += 1900;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1000 || year > 9999)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0, millis = 0;
    if (pos < t.size()) {
        if (t[pos] != 'T' && t[pos] != ' ') return std::nullopt;
        ++pos;
        if (!readDigits(t, pos, 2, hour)) return std::nullopt;
        if (pos >= t.size() || t[pos] != ':') return std::nullopt;
        ++pos;
        if (!readDigits(t, pos, 2, minute)) return std::nullopt;
        if (pos < t.size() && t[pos] == ':') {
            ++pos;
            if (!readDigits(t, pos, 2, second)) return std::nullopt;
            if (pos < t.size() && t[pos] == '.') {
                ++pos;
                int frac = 0, digits = 0;
                readDigits(t, pos, 3, frac, &digits);
                // Scales a short fraction to milliseconds: .5 reads as 5 and becomes 500.
                for (int d = digits; d < 3 && digits > 0; ++d) frac *= 10;
                millis = digits > 0 ? frac : 0;
            }
        }
        // Second 60 is let through for leap seconds.
        if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    }
    // The range checks above keep each part within its bits, so no field spills into the next.
    // Comparing two keys compares year first, then month and so on down to milliseconds.
    return (static_cast<uint64_t>(year) << 44) | (static_cast<uint64_t>(month) << 40) |
           (static_cast<uint64_t>(day) << 35) | (static_cast<uint64_t>(hour) << 30) |
           (static_cast<uint64_t>(minute) << 24) | (static_cast<uint64_t>(second) << 18) |
           (static_cast<uint64_t>(millis) << 8);
}

// Writes a digit run as a marker, its length without leading zeros, then the digits. Since the
// length is compared first, 9 (length 1) sorts before 10 (length 2), while 007 and 7 give the same
// key.
void appendNaturalDigitRun(std::string& run, std::string& key) {
    if (run.empty()) return;
    size_t skip = 0;
    while (skip < run.size() && run[skip] == '0') ++skip;
    std::string_view digits =
        skip == run.size() ? std::string_view("0") : std::string_view(run).substr(skip);
    // The marker is below all printable characters, so a number sorts before text at the same
    // position.
    key.push_back('\x01');
    // The scalar whose value is the digit count (capped at 255), as UTF-8.
    const unsigned len = static_cast<unsigned>(std::min<size_t>(digits.size(), 255));
    // UTF-8 keeps the order of the lengths in byte comparison: 200 is written as C3 88.
    if (len < 0x80) {
        key.push_back(static_cast<char>(len));
    } else {
        key.push_back(static_cast<char>(0xC0 | (len >> 6)));
        key.push_back(static_cast<char>(0x80 | (len & 0x3F)));
    }
    key.append(digits);
    run.clear();
}

// Builds a key that ignores case and compares digit runs by value: File10 becomes file, the
// marker, 2 and 10, and so sorts after file9.
std::string naturalKey(std::string_view text) {
    const std::string lower = lowercased(text);
    std::string key, run;
    key.reserve(lower.size() + 4);
    for (char c : lower) {
        // ASCII digits are single bytes; every other byte (including parts
        // of multi-byte characters) is an ordinary character.
        if (c >= '0' && c <= '9') {
            run.push_back(c);
        } else {
            // A pending number must go out before the character that ends it; with no digits
            // pending this does nothing.
            appendNaturalDigitRun(run, key);
            key.push_back(c);
        }
    }
    // Writes a number that ends the text.
    appendNaturalDigitRun(run, key);
    return key;
}

}  // namespace CSVAnalysis
}  // namespace tavrin::csv
