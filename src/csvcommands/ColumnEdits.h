#pragma once
// The CSV menu's column edits without a window: the column mapping each
// one hands to the column-state remap (entry i is the old column new column
// i comes from, −1 for a new one), the per-row transforms the rewrite runs,
// the parsing of their dialogs' numbers and the texts of their dialogs and
// refusals. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "csv/CSVTransformer.h"

namespace tavrin::csvcommands {

using ColumnMapping = std::vector<int64_t>;

// ---- Mappings (n: the column count, at least 1)

// 0 … a−1, −1, a … n−1.
ColumnMapping insertedColumnMapping(int64_t n, int64_t a);
// 0 … c−1, c+1 … n−1.
ColumnMapping deletedColumnMapping(int64_t n, int64_t c);
// 0 … n−1 with c and c+1 exchanged when both exist.
ColumnMapping exchangedColumnsMapping(int64_t n, int64_t c);
// 0 … c, −1, c+1 … n−1 when c < n, else 0 … n−1.
ColumnMapping splitColumnMapping(int64_t n, int64_t c);
// 0 … c, c+2 … n−1.
ColumnMapping combinedColumnsMapping(int64_t n, int64_t c);

// ---- Row transforms (rows of the expected width only; see the rewrite)

// An empty field at min(field count, c + 1).
csv::CSVTransformer::Transform insertColumnTransform(int64_t c);
// Field c removed when the row has it.
csv::CSVTransformer::Transform deleteColumnTransform(int64_t c);
// Fields c and c+1 exchanged when the row has both.
csv::CSVTransformer::Transform exchangeColumnsTransform(int64_t c);

struct SplitRule {
    // A separator typed as is, or a position counted in user-perceived
    // characters (at least 1).
    std::variant<std::string, int64_t> at;
};
// Field c becomes the part before the split, the rest a new field at c+1.
csv::CSVTransformer::Transform splitColumnTransform(int64_t c, SplitRule rule);
// The two parts of one value. By separator: the text before its first
// occurrence (case-sensitive, canonically equivalent text matching, whole
// characters only) and the text after it; the whole value and "" when it
// does not occur. By position: the first min(position, characters) and the
// rest.
std::pair<std::string, std::string> splitValue(std::string_view value, const SplitRule& rule);

// Field c joined to field c+1 by the separator; c+1 removed.
csv::CSVTransformer::Transform combineColumnsTransform(int64_t c, std::string separator);

// "#" for row 0 with a header, then start + r − 1 (header) or start + r,
// inserted at min(field count, c).
csv::CSVTransformer::Transform sequentialNumbersTransform(int64_t c, int64_t start, bool hasHeader);

// Each CR LF, then each LF, then each CR becomes a space, in every field.
csv::CSVTransformer::Transform removeEmbeddedNewlinesTransform();
std::string withoutLineBreaks(std::string_view value);

// ---- Dialog numbers

// A decimal integer with an optional sign after trimming spaces and tabs;
// none for other text or one that overflows.
std::optional<int64_t> parseSignedInteger(std::string_view text);

// The start of the numbering: 1 for an empty or non-numeric text.
struct NumberingStart {
    int64_t start = 1;
    // The digits overflow, or the last row's number would: the refusal.
    std::optional<std::string> refusal;
};
NumberingStart numberingStart(std::string_view text, int64_t rowCount, bool hasHeader);

// ---- Texts

inline constexpr std::string_view kSelectColumnFirst = "Select a cell in the target column first";
inline constexpr std::string_view kWouldDeleteEveryColumn = "That would delete every column";
inline constexpr std::string_view kNoColumnToCombine = "No column to the right to combine with";
inline constexpr std::string_view kPositionMustBeNumber = "Position must be a number \u2265 1";

// "Split Column <c+1>"
std::string splitColumnMessage(int64_t c);
inline constexpr std::string_view kSplitColumnInformative =
    "Splits each value into two fields at the first separator (or at a character position).";
// "Combine Columns <c+1> and <c+2>"
std::string combineColumnsMessage(int64_t c);
inline constexpr std::string_view kCombineColumnsInformative =
    "Merges the two columns into one, joined by the separator.";
// "Adds a numbered column before column <c+1>. Row 1 gets the header “#”."
std::string sequentialNumbersInformative(int64_t c);
// The confirmation's text, ending with the undo verdict of the measured
// preflight.
std::string removeNewlinesInformative(bool fitsInUndo);

}  // namespace tavrin::csvcommands
