#pragma once
// The Text menu's pure text and line operations. Every function takes and
// returns values and may run on any thread. Texts are UTF-8; "characters"
// are user-perceived characters (extended grapheme clusters).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/Jobs.h"

namespace tavrin::textcommands::TextOperations {

// The job a long operation runs in: `cancelled()` polls its token, and
// `report` passes the fraction done of this stretch of the work (the part
// `from`…`to` of the whole job) to its progress. Either may be absent (a
// call outside a job). Reported from the job's worker thread only.
struct WorkSteps {
    const platform::CancellationToken* cancel = nullptr;
    platform::JobProgress* progress = nullptr;
    double from = 0;
    double to = 1;

    bool cancelled() const { return cancel && cancel->isCancelled(); }
    void report(double fraction) const {
        if (progress) progress->report(from + (to - from) * fraction);
    }
    // The part `a`…`b` of this stretch.
    WorkSteps stretch(double a, double b) const {
        return {cancel, progress, from + (to - from) * a, from + (to - from) * b};
    }
};

using Lines = std::vector<std::string>;
using LineOperation = std::function<Lines(Lines)>;

// ---- Lines of a target ----

// Splits a text at the separator's break byte (CR for "\r", LF otherwise;
// in "\r\n" mode a CR before the LF is dropped). No line after a final break;
// ill-formed UTF-8 is repaired to U+FFFD.
Lines lines(std::string_view text, std::string_view separator);
// Splits, runs the operation, joins with the separator and keeps a final
// break when the text ended with LF or CR.
std::string transformBlocks(std::string_view text, std::string_view separator,
                            const LineOperation& operation);
// As transformBlocks, also handing back the operation's lines.
std::string transformLines(std::string_view text, std::string_view separator, Lines& resultLines,
                           const LineOperation& operation);
// Runs the operation once over the lines of all blocks together and gives
// each block the next lines of the result, as many as it had. Nothing when
// the operation changed the total line count.
std::optional<std::vector<std::string>> transformBlockTexts(
    const std::vector<std::string>& blockTexts, std::string_view separator,
    const LineOperation& operation);

// ---- Lines kept as views ----

// The lines of a text as views into it, split as `lines` splits (no repair:
// the text is expected to be well-formed UTF-8, as the frame reads it).
using LineViews = std::vector<std::string_view>;
LineViews lineViews(std::string_view text, std::string_view separator);
// Positions of lines in a LineViews.
using LineOrder = std::vector<uint32_t>;
// An operation that only keeps and reorders whole lines: the positions of
// the lines it keeps, in their new order. The lines are never copied.
using LineOrderOperation = std::function<LineOrder(const LineViews&)>;
// As transformBlocks for such an operation: the lines are views into `text`
// and the result is joined once into a buffer of its final size.
std::string reorderLines(std::string_view text, std::string_view separator,
                         const LineOrderOperation& operation);
// As reorderLines, for a text that is a copy of bytes that can be read
// again: `reread(offset, out)` fills `out` with the text's bytes from
// `offset` and returns how many it could read. The copy is let go as soon
// as the order is known, and the result is filled by reading the text
// again in large sequential reads (several at once), each line copied to
// its place: the text is never held twice. Nothing when a read comes short.
using Reread = std::function<size_t(uint64_t offset, std::span<uint8_t> out)>;
std::optional<std::string> reorderLinesRereading(std::string text, std::string_view separator,
                                                 const LineOrderOperation& operation,
                                                 const Reread& reread);
// As transformBlockTexts for such an operation.
std::optional<std::vector<std::string>> reorderBlockTexts(
    const std::vector<std::string>& blockTexts, std::string_view separator,
    const LineOrderOperation& operation);

// Lines split at every Unicode line terminator (LF, CR, CR LF, U+0085,
// U+2028, U+2029), no line after a final terminator.
Lines unicodeLines(std::string_view text);

// ---- Line transforms ----

enum class LineSortMode { ascending, descending, numeric, byLength };

// Stable sorts; `locale` names the collation of the case-insensitive modes
// (empty: the user's locale from the environment).
Lines sortLines(Lines lines, LineSortMode mode, const std::string& locale = "");
// With `steps`, the sort reports its progress and stops early once the job
// is cancelled (its order then means nothing).
LineOrder sortedOrder(const LineViews& lines, LineSortMode mode, const std::string& locale = "",
                      const WorkSteps& steps = {});
double numericSortKey(std::string_view line);
Lines reverseLines(Lines lines);
// First occurrences only; canonically equivalent texts are the same line.
Lines deleteDuplicateLines(Lines lines);
LineOrder firstOccurrences(const LineViews& lines);
Lines keepDuplicateLines(Lines lines);
Lines removeEmptyLines(Lines lines);
// Fisher–Yates over `draw(bound)`, which returns a uniform value in 0..<bound.
Lines shuffleLines(Lines lines, const std::function<uint64_t(uint64_t)>& draw);
// A uniform draw in 0..<bound from the system's secure random source.
uint64_t secureRandomBelow(uint64_t bound);
Lines splitLines(Lines lines, std::string_view delimiter);
// Nothing when the last number would not fit in 64 bits.
std::optional<Lines> numberLines(Lines lines, int64_t start, std::string_view separator);
// The Number Lines start field: trimmed of tabs and space separators, an
// optional sign and ASCII digits within the signed 64-bit range.
std::optional<int64_t> parseWholeNumber(std::string_view text);
Lines addPrefixSuffix(Lines lines, std::string_view prefix, std::string_view suffix);
// Join Lines over a selection: each line trimmed of tabs and space
// separators, empty ones dropped, the rest joined by one space into one line.
Lines joinLines(Lines lines);

// ---- Whitespace and indentation ----

enum class IndentStyleKind { spaces, tabs };
struct IndentStyle {
    IndentStyleKind kind = IndentStyleKind::spaces;
    int width = 4;
};
struct IndentationScan {
    int64_t tabIndented = 0;
    int64_t spaceIndented = 0;
    std::vector<int64_t> mixedLines;
    bool operator==(const IndentationScan&) const = default;
};

Lines indentLines(Lines lines, std::string_view unit);
Lines outdentLines(Lines lines, int width);
Lines trimTrailingWhitespace(Lines lines);
Lines trimWhitespace(Lines lines);
Lines collapseRepeatedSpaces(Lines lines);
Lines convertNonbreakingSpaces(Lines lines);
Lines tabsToSpaces(Lines lines, int tabWidth);
Lines spacesToTabs(Lines lines, int tabWidth);
Lines normalizeIndentation(Lines lines, IndentStyle style, int tabWidth);
IndentationScan scanIndentation(const Lines& lines);
// The status sentence of Detect Mixed Indentation.
std::string indentationReport(const IndentationScan& scan);

// ---- Case ----

enum class IdentifierCase { camel, pascal, snake, kebab, constant, dot, space };
std::optional<IdentifierCase> identifierCaseFromTag(int64_t tag);
// Menu titles in tag order.
std::string_view identifierCaseTitle(IdentifierCase style);

std::string uppercase(std::string_view text);
std::string lowercase(std::string_view text);
std::string titleCase(std::string_view text);
std::string sentenceCase(std::string_view text);
std::string toggleCase(std::string_view text);
Lines convertIdentifierCase(Lines lines, IdentifierCase style);

}  // namespace tavrin::textcommands::TextOperations

namespace tavrin::textcommands::TextOperations {

// ---- JSON and XML ----

// Re-indents valid JSON (fragments allowed); nothing when it does not parse.
// The lines it makes are separated by `lineBreak`; the result neither starts
// nor ends with one.
std::optional<std::string> formatJSON(std::string_view text, std::string_view indent,
                                      std::string_view lineBreak = "\n");
// Re-indents a well-formed XML document (element text is never changed);
// nothing when it does not parse. The lines it makes are separated by
// `lineBreak` (breaks inside text, comments and CDATA stay as written); the
// result neither starts nor ends with one.
std::optional<std::string> formatXML(std::string_view text, std::string_view indent,
                                     std::string_view lineBreak = "\n");

// ---- Date and time, digests ----

// Styles 0 to 5 of the Insert Date/Time menu; nothing for another style.
// `secondsSinceEpoch` is the date to write; `timeZone` an ICU zone id (empty:
// the local zone); `utc` forces UTC.
std::optional<std::string> dateTimeString(int style, double secondsSinceEpoch, bool utc,
                                          const std::string& timeZone = "");

enum class HashAlgorithm { sha256, sha512, sha1, md5 };
std::optional<HashAlgorithm> hashAlgorithmFromTag(int64_t tag);
std::string_view hashAlgorithmName(HashAlgorithm algorithm);

// Feeds bytes to a digest and gives it as lowercase hexadecimal text.
class Digest {
public:
    // Fails (absent) when the library refuses the algorithm (MD5 in FIPS mode).
    static std::optional<Digest> make(HashAlgorithm algorithm);
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    ~Digest();
    void update(std::string_view bytes);
    std::string hex();

private:
    explicit Digest(void* context) : context_(context) {}
    void* context_ = nullptr;
};
// The digest of the bytes as given (absent when the algorithm is refused).
std::optional<std::string> digest(std::string_view bytes, HashAlgorithm algorithm);

}  // namespace tavrin::textcommands::TextOperations

namespace tavrin::textcommands::TextOperations {

// ---- Word count and statistics ----

struct CountSummary {
    int64_t words = 0;
    int64_t characters = 0;
    int64_t lines = 0;
    bool operator==(const CountSummary&) const = default;
};

struct Statistics {
    int64_t bytes = 0;
    int64_t characters = 0;
    int64_t unicodeScalars = 0;
    int64_t words = 0;
    int64_t lines = 0;
    int64_t paragraphs = 0;
    int64_t sentences = 0;
    int64_t blankLines = 0;
    int64_t uniqueLines = 0;
    int64_t longestLineCharacters = 0;
    double averageLineCharacters = 0;
    int64_t readingMinutes = 0;
    IndentationScan indentation;
    bool operator==(const Statistics&) const = default;
};

// The characters that end a line for counting: LF and CR LF, and a lone CR
// only in a text without any LF.
std::vector<std::string> lineBreakCharacters(std::string_view text);
bool isBlankLine(std::string_view line);
CountSummary countSummary(std::string_view text);
// The same counts over a text given in pieces, each but the last ending
// right after an LF (no character, word or CR LF spans such a cut).
class WordCounter {
public:
    void add(std::string_view piece, bool last);
    CountSummary summary() const;

private:
    CountSummary summary_;
    bool started_ = false;
    bool endsWithBreak_ = false;  // the last piece added ended with a line break
};
Statistics statistics(std::string_view text);
// The "Indentation" row of the statistics.
std::string indentationSummary(const IndentationScan& scan);
// The statistics rows, labels padded to 17 characters; `group` formats counts.
std::string statisticsRows(const Statistics& statistics,
                           const std::function<std::string(int64_t)>& group);
// "<scope>: <w> words · <c> characters · <l> lines".
std::string wordCountMessage(std::string_view scope, const CountSummary& summary,
                             const std::function<std::string(int64_t)>& group);

}  // namespace tavrin::textcommands::TextOperations

namespace tavrin::textcommands::TextOperations {

// ---- Escapes and encodings ----

std::string base64Encode(std::string_view bytes);
// Characters outside the alphabet are skipped; padding is optional; the
// bytes must be UTF-8.
std::optional<std::string> base64Decode(std::string_view text);
std::string urlEncode(std::string_view text);
std::optional<std::string> urlDecode(std::string_view text);
std::string htmlEncode(std::string_view text);
std::string xmlEscape(std::string_view text);
std::string decodeEntities(std::string_view text);
std::string jsonEscape(std::string_view text);
std::optional<std::string> jsonUnescape(std::string_view text);
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view text);
std::string unicodeEscape(std::string_view text);
std::optional<std::string> unicodeUnescape(std::string_view text);
char32_t rot13(char32_t scalar);
std::string rot13Text(std::string_view text);
// Forms by menu tag: 0 NFC, 1 NFD, 2 NFKC, 3 NFKD; nothing for another tag.
std::optional<std::string> normalizeUnicode(std::string_view text, int form);

}  // namespace tavrin::textcommands::TextOperations

namespace tavrin::textcommands::TextOperations {

// ---- Hard wrap, reflow and unwrap ----

// Columns of a text: a tab to the next multiple of max(tabWidth, 1), every
// other character one.
int64_t displayColumns(std::string_view text, int tabWidth);
// Words cut at single spaces; extra spaces stay with the word before them.
std::vector<std::string> spacedWords(std::string_view body);
// The longest leader (spaces, tabs, > | # * / ; -) every line starts with.
std::string sharedLeader(const Lines& lines);
Lines fillParagraph(Lines paragraph, int column, int tabWidth);
Lines joinParagraph(Lines paragraph);
Lines hardWrap(Lines lines, int column, int tabWidth);
Lines reflowParagraphs(Lines lines, int column, int tabWidth);
Lines unwrapParagraphs(Lines lines);
// The wrap dialog's field: a whole number from 20 to 500.
std::optional<int> parseWrapColumn(std::string_view text);

}  // namespace tavrin::textcommands::TextOperations

namespace tavrin::textcommands::TextOperations {

// ---- Number operations ----

enum class ArithmeticOperation { add, subtract, multiply, divide };
struct NumberSum {
    double sum = 0;
    int64_t count = 0;
};

// Every decimal number (optional "-", digits, optional fraction) replaced by
// the result; integers stay integers (leading zeros kept), decimals keep
// their precision (two digits for an integer that became fractional).
std::string adjustNumbers(std::string_view text, ArithmeticOperation operation, double operand);
std::string padNumbers(std::string_view text, int width);
// Word-bounded integers from one base (2, 8, 10, 16; hex may carry "0x") to another.
std::string convertNumberBase(std::string_view text, int from, int to);
NumberSum sumNumbers(std::string_view text);
// "No numbers found" or "Sum <s> · <n> numbers · average <a>".
std::string sumReport(const NumberSum& sum);

}  // namespace tavrin::textcommands::TextOperations
