/*
 * Builds the pieces of the column commands: mappings that list for each new column its old index
 * or -1, transforms that change one row's fields, the check of a numbering start, and dialog
 * texts. A mapping and its transform describe the same change, so they must agree on where a
 * column goes. Each transform changes the row's vector in place and moves it out, which uses up
 * the caller's vector. numberingStart has to accept a start before sequentialNumbersTransform runs
 * with it, because the transform adds without checking.
 */
#include "csvcommands/ColumnEdits.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "platform/ByteCountFormatter.h"
#include "tools/FindText.h"
#include "tools/TextSupport.h"

namespace tavrin::csvcommands {

namespace {

using Fields = std::vector<std::string>;
using csv::CSVTransformer::Transform;

ColumnMapping identity(int64_t n) {
    ColumnMapping m;
    for (int64_t i = 0; i < std::max<int64_t>(n, 0); ++i) m.push_back(i);
    return m;
}

// For indexes already known to be 0 or more; a negative one would wrap to a huge size.
size_t at(int64_t i) {
    return static_cast<size_t>(i);
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Where `needle` first occurs in `haystack` starting and ending on
// character boundaries (the boundaries given, ascending, including the end).
std::optional<size_t> findOnBoundaries(std::string_view haystack, std::string_view needle,
                                       const std::set<size_t>& boundaries) {
    // A hit off a boundary is retried one byte further on, so overlapping hits are tried too.
    // Searching for LF in a CR LF b finds offset 2, which lies inside the pair and is no boundary,
    // so the result is none.
    for (size_t from = 0;;) {
        const size_t p = haystack.find(needle, from);
        if (p == std::string_view::npos) return std::nullopt;
        if (boundaries.contains(p) && boundaries.contains(p + needle.size())) return p;
        from = p + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Mappings

ColumnMapping insertedColumnMapping(int64_t n, int64_t a) {
    // With n = 3 and a = 1 the result is 0, -1, 1, 2. n must not be negative, since clamp needs
    // its bounds in order.
    ColumnMapping m;
    a = std::clamp<int64_t>(a, 0, n);
    for (int64_t i = 0; i < a; ++i) m.push_back(i);
    m.push_back(-1);
    for (int64_t i = a; i < n; ++i) m.push_back(i);
    return m;
}

ColumnMapping deletedColumnMapping(int64_t n, int64_t c) {
    ColumnMapping m;
    for (int64_t i = 0; i < n; ++i)
        if (i != c) m.push_back(i);
    return m;
}

ColumnMapping exchangedColumnsMapping(int64_t n, int64_t c) {
    // With n = 4 and c = 1 this gives 0, 2, 1, 3; when c has no right neighbour the order stays.
    ColumnMapping m = identity(n);
    if (c >= 0 && c + 1 < n) std::swap(m[at(c)], m[at(c + 1)]);
    return m;
}

// The left part keeps the old column's index and the right part is new: n = 3 and c = 1 give 0, 1,
// -1, 2.
ColumnMapping splitColumnMapping(int64_t n, int64_t c) {
    if (c < 0 || c >= n) return identity(n);
    return insertedColumnMapping(n, c + 1);
}

// The joined column keeps the left one's index and the right one drops out: n = 4 and c = 1 give
// 0, 1, 3.
ColumnMapping combinedColumnsMapping(int64_t n, int64_t c) {
    ColumnMapping m;
    for (int64_t i = 0; i < n; ++i)
        if (i != c + 1) m.push_back(i);
    return m;
}

// ---------------------------------------------------------------------------
// Transforms

Transform insertColumnTransform(int64_t c) {
    // The empty field goes after column c, so the matching mapping is insertedColumnMapping(n, c +
    // 1), and c = -1 puts it first. A shorter row gets it at its end.
    return [c](int64_t, Fields& fields) -> std::optional<Fields> {
        const auto to = std::min<int64_t>(static_cast<int64_t>(fields.size()), c + 1);
        fields.insert(fields.begin() + to, std::string());
        return std::move(fields);
    };
}

Transform deleteColumnTransform(int64_t c) {
    return [c](int64_t, Fields& fields) -> std::optional<Fields> {
        // A row without column c is returned as it is; c itself must not be negative.
        if (static_cast<int64_t>(fields.size()) > c) fields.erase(fields.begin() + c);
        return std::move(fields);
    };
}

Transform exchangeColumnsTransform(int64_t c) {
    return [c](int64_t, Fields& fields) -> std::optional<Fields> {
        if (c >= 0 && static_cast<int64_t>(fields.size()) > c + 1)
            std::swap(fields[at(c)], fields[at(c + 1)]);
        return std::move(fields);
    };
}

// The first match splits and the separator is dropped: a-b-c at a hyphen gives a and b-c. Without
// a match the whole value is the left part.
std::pair<std::string, std::string> splitValue(std::string_view value, const SplitRule& rule) {
    // A position counts graphemes, so a letter and its combining accent stay together. `left` has
    // to be a prefix of the value, because its byte length is where the right part starts; a
    // negative position counts as 0.
    if (const auto* position = std::get_if<int64_t>(&rule.at)) {
        const std::string_view left =
            tools::firstGraphemes(value, static_cast<size_t>(std::max<int64_t>(*position, 0)));
        return {std::string(left), std::string(value.substr(left.size()))};
    }
    const std::string& separator = std::get<std::string>(rule.at);
    if (separator.empty()) return {std::string(value), std::string()};
    if (isAscii(value) && isAscii(separator)) {
        // ASCII text is its own canonical form and every byte a character
        // (but CR LF, which an ASCII separator matches only whole or not
        // across).
        std::set<size_t> boundaries;
        // For a CR LF b the boundaries are 0, 1, 3 and 4; leaving out 2 keeps the pair whole.
        for (size_t i = 0; i <= value.size(); ++i)
            if (!(i > 0 && i < value.size() && value[i - 1] == '\r' && value[i] == '\n'))
                boundaries.insert(i);
        if (const auto p = findOnBoundaries(value, separator, boundaries))
            return {std::string(value.substr(0, *p)),
                    std::string(value.substr(*p + separator.size()))};
        return {std::string(value), std::string()};
    }
    // Canonically equivalent spellings match: both sides are compared in
    // their composed form, on whole characters.
    const std::string composed = tools::composedUtf8(value);
    const std::string needle = tools::composedUtf8(separator);
    // The running byte total marks the cluster ends: clusters of 1, 3 and 1 bytes give 0, 1, 4 and
    // 5. A separator equal to just the base letter of a longer cluster therefore does not match.
    std::set<size_t> boundaries{0};
    size_t end = 0;
    for (const std::string& cluster : tools::graphemeClusters(composed)) {
        end += cluster.size();
        boundaries.insert(end);
    }
    // When the clusters do not add up to the whole text, every byte offset is accepted as a
    // boundary instead.
    if (end != composed.size())
        for (size_t i = 0; i <= composed.size(); ++i) boundaries.insert(i);
    const auto p = findOnBoundaries(composed, needle, boundaries);
    if (!p) return {std::string(value), std::string()};
    // The value was already composed: its own bytes on either side.
    return {composed.substr(0, *p), composed.substr(*p + needle.size())};
}

Transform splitColumnTransform(int64_t c, SplitRule rule) {
    return [c, rule = std::move(rule)](int64_t, Fields& fields) -> std::optional<Fields> {
        if (c < 0 || static_cast<int64_t>(fields.size()) <= c) return std::move(fields);
        // The right part is inserted even when it is empty, so a row that has column c grows by
        // one field whether or not its value was split, and its later columns stay in line with
        // splitColumnMapping.
        auto [left, right] = splitValue(fields[at(c)], rule);
        fields[at(c)] = std::move(left);
        fields.insert(fields.begin() + c + 1, std::move(right));
        return std::move(fields);
    };
}

Transform combineColumnsTransform(int64_t c, std::string separator) {
    return [c, separator = std::move(separator)](int64_t, Fields& fields) -> std::optional<Fields> {
        if (c < 0 || static_cast<int64_t>(fields.size()) <= c + 1) return std::move(fields);
        // The separator is added even next to an empty field: an empty one and y joined with a
        // hyphen give -y. The right field is read before the erase shifts the later ones left.
        fields[at(c)] += separator;
        fields[at(c)] += fields[at(c + 1)];
        fields.erase(fields.begin() + c + 1);
        return std::move(fields);
    };
}

Transform sequentialNumbersTransform(int64_t c, int64_t start, bool hasHeader) {
    return [c, start, hasHeader](int64_t row, Fields& fields) -> std::optional<Fields> {
        std::string value;
        if (row == 0 && hasHeader) {
            value = "#";
        } else {
            // Checked before the run: the last row's number fits (see
            // numberingStart), so these sums do not overflow.
            const int64_t offset = hasHeader ? row - 1 : row;
            // Under a header, row 1 gets `start` itself: a start of 10 gives 10 for row 1 and 11
            // for row 2.
            value = std::to_string(start + offset);
        }
        // The number goes before column c, unlike the field of insertColumnTransform, which goes
        // after it. A shorter row gets it at its end.
        const auto to =
            std::min<int64_t>(static_cast<int64_t>(fields.size()), std::max<int64_t>(c, 0));
        fields.insert(fields.begin() + to, std::move(value));
        return std::move(fields);
    };
}

std::string withoutLineBreaks(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        // A CR LF pair is one break and gives one space, while two LFs in a row give two.
        if (ch == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
            out.push_back(' ');
            ++i;
        } else if (ch == '\r' || ch == '\n') {
            out.push_back(' ');
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

Transform removeEmbeddedNewlinesTransform() {
    return [](int64_t, Fields& fields) -> std::optional<Fields> {
        for (std::string& field : fields)
            if (field.find_first_of("\r\n") != std::string::npos) field = withoutLineBreaks(field);
        return std::move(fields);
    };
}

// ---------------------------------------------------------------------------
// Numbers

std::optional<int64_t> parseSignedInteger(std::string_view text) {
    text = tools::trimSpacesAndTabs(text);
    // from_chars takes a leading minus but no plus, so the plus is removed by hand; a lone plus
    // leaves nothing and gives none.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // "+-5" is not a number.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so 12a is no number. A value out of range gives none as
    // well, and numberingStart has to tell the two apart.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// There are three outcomes: a start without a refusal, a refusal, or, for text such as abc or +-5,
// a result left at its defaults.
NumberingStart numberingStart(std::string_view text, int64_t rowCount, bool hasHeader) {
    NumberingStart result;
    const auto limit = std::numeric_limits<int64_t>::max();
    const std::string_view trimmed = tools::trimSpacesAndTabs(text);
    if (const auto parsed = parseSignedInteger(trimmed)) {
        result.start = *parsed;
    } else {
        // Digits that do not fit are a number too large, not "no number".
        std::string_view digits = trimmed;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            digits.remove_prefix(1);
        const bool allDigits =
            !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (allDigits) result.refusal = "Start at " + std::string(trimmed) + " is out of range";
        return result;
    }
    // The last numbered row gets start + rows − 1 (− 2 under a header row).
    const int64_t steps = std::max<int64_t>(rowCount - (hasHeader ? 2 : 1), 0);
    // Subtracting from the limit avoids the overflow that start + steps could cause. Five rows
    // with a header make 3 steps, so the largest start accepted is the limit minus 3.
    if (result.start > limit - steps)
        result.refusal = "Numbers from " + std::to_string(result.start) + " would pass " +
                         platform::formatGroupedInteger(limit);
    return result;
}

// ---------------------------------------------------------------------------
// Texts

std::string splitColumnMessage(int64_t c) {
    return "Split Column " + std::to_string(c + 1);
}

std::string combineColumnsMessage(int64_t c) {
    // c counts from 0 and the text from 1, so c = 1 names columns 2 and 3.
    return "Combine Columns " + std::to_string(c + 1) + " and " + std::to_string(c + 2);
}

std::string sequentialNumbersInformative(int64_t c) {
    return "Adds a numbered column before column " + std::to_string(c + 1) +
           ". Row 1 gets the header \u201C#\u201D.";
}

std::string removeNewlinesInformative(bool fitsInUndo) {
    return std::string(
               "Newlines inside quoted cells are replaced with a space across the whole "
               "document. ") +
           (fitsInUndo ? "Ctrl+Z restores the exact previous text."
                       : "This operation is too large to undo on this computer \u2014 you'll be "
                         "asked before closing unsaved changes.");
}

}  // namespace tavrin::csvcommands
