#pragma once
// Whole-table analyses over a record index and a document snapshot: value
// typing and sort keys, the typed sort with spill runs, row filters, dedupe,
// value counts and row streaming. None of them holds the table's texts; all
// run on the caller's thread and report failures as values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVField.h"
#include "csv/CSVRecordIndex.h"
#include "platform/CancellationToken.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::csv {

// Unicode space separators and TAB removed from both ends.
std::string_view trimWhiteSpace(std::string_view text);
// Unicode default (locale-independent) lower-case mapping.
std::string lowercased(std::string_view text);
// Canonically composed form (NFC); ASCII is returned as it is.
std::string composed(std::string_view text);

enum class CSVColumnSortType { text, textBinary, natural, numeric, currency, date };
std::string_view toRaw(CSVColumnSortType type);
std::optional<CSVColumnSortType> sortTypeFromRaw(std::string_view raw);
std::string_view title(CSVColumnSortType type);

struct CSVSortSpec {
    int64_t column = 0;
    CSVColumnSortType type = CSVColumnSortType::text;
    bool ascending = true;
    bool operator==(const CSVSortSpec&) const = default;

    std::string toJSON() const;
    static std::optional<CSVSortSpec> fromJSON(std::string_view json);
};

// Joins row filter conditions (joiner i stands between condition i and i + 1).
enum class FilterCombinator { and_, or_ };

enum class CSVDedupeKeep { first, last, none };

namespace CSVAnalysis {

// ---- records and values of any size
// Records up to this length are read whole; a longer record is never held:
// its fields are found by reading it in pieces, and its values are read in
// pieces or in part. Memory therefore stays bounded whatever the largest field.
inline constexpr int64_t kRecordHoldBytes = 8 * 1024 * 1024;
// Counts and filters read at most this much of a value (its stored bytes):
// a longer value is counted and compared by its first part and reported as
// cut; as a number or date it does not parse. Sorts and dedupe compare values
// in full.
inline constexpr int64_t kFieldWindowBytes = 1024 * 1024;

// True when the document starts with a UTF-8 byte order mark. The mark is the
// document's, not a record's: every rewrite puts it in front of its output.
bool documentHasByteOrderMark(const ByteSource& snapshot);

// ---- value typing and sort keys
std::optional<uint64_t> numericKey(std::string_view text);
uint64_t integerTieKey(std::string_view text);
std::string normalizeCurrency(std::string_view text);
std::optional<uint64_t> dateKey(std::string_view text);
std::string naturalKey(std::string_view text);
void appendNaturalDigitRun(std::string& run, std::string& key);

// ---- typed sort
struct SortOutcome {
    std::vector<int64_t> order;
    int64_t nonNumericNonEmpty = 0;
    int64_t numericChecked = 0;
    // Empty on success; says why the order is empty after a failure.
    std::string failure;
};

// Width of one key slot for a sort type.
int64_t slotWidth(CSVColumnSortType type);
// Row numbers end every sort entry as unsigned 64-bit big-endian integers.
inline constexpr int64_t kRowNumberWidth = 8;
inline constexpr int64_t kMinRowsPerRun = 1024;
inline constexpr int64_t kRowWindowBytes = 8 * 1024 * 1024;
inline constexpr int64_t kRunReadEntries = 8192;
inline constexpr int64_t kSortCommandBudget = 200LL * 1024 * 1024;
inline constexpr std::string_view kRunFilePrefix = "tavrin-sortrun-";

// The failure of a sort whose token was cancelled (its order is empty).
inline constexpr const char* kSortCancelled = "Sort cancelled";

// A cancelled token stops the work at the next block of rows; the outcome
// then fails with kSortCancelled.
SortOutcome sort(const CSVRecordIndex& index, const ByteSource& snapshot,
                 const std::vector<CSVSortSpec>& specs, bool skipHeader, int64_t memoryBudget,
                 const platform::CancellationToken* cancel = nullptr);

CSVColumnSortType detectSortType(const CSVRecordIndex& index, const ByteSource& snapshot,
                                 int64_t column, bool skipHeader, int64_t sampleLimit);

// Merges sorted run files of W-byte entries; the row number stands at
// rowOffset (its top bit, set when a row's key is longer than the entry
// holds, is not part of it). Fails with a message when a run cannot be opened
// or read, or when the merged count differs from expectedCount.
struct MergeResult {
    std::vector<int64_t> order;
    std::string failure;
};
MergeResult mergeRuns(const std::vector<std::filesystem::path>& runs, int64_t entryWidth,
                      int64_t rowOffset, int64_t expectedCount);
void removeRunFiles(const std::vector<std::filesystem::path>& runs);
// Writes `count` sorted entries of `words` host-order words each as one run
// file "tavrin-sortrun-<UUID>.bin" (0600) in the private temporary folder.
std::expected<std::filesystem::path, std::string> writeRunFile(const uint64_t* entries,
                                                               int64_t count, int64_t words);

// Reads ascending records through 8 MiB windows of the snapshot.
class RowWindow {
public:
    // The bytes of [start, end); loads a new window when needed. Returns an
    // empty span when the snapshot could not deliver them all.
    ByteSpan bytes(int64_t start, int64_t end, int64_t limit, const ByteSource& snapshot);
    bool readFailed() const { return readFailed_; }

private:
    int64_t start_ = 0;
    int64_t end_ = 0;
    std::vector<uint8_t> buffer_;
    bool readFailed_ = false;
};

// ---- row filters
enum class CSVFilterMatch { contains, equals, greaterThan, lessThan };

struct CSVFilterScope {
    enum class Kind { column, wholeLine, anyColumn };
    Kind kind = Kind::wholeLine;
    int64_t column = 0;
    static CSVFilterScope columnAt(int64_t c) { return {Kind::column, c}; }
    static CSVFilterScope wholeLine() { return {Kind::wholeLine, 0}; }
    static CSVFilterScope anyColumn() { return {Kind::anyColumn, 0}; }
    bool operator==(const CSVFilterScope& o) const {
        return kind == o.kind && (kind != Kind::column || column == o.column);
    }
};

struct CSVFilterCondition {
    CSVFilterScope scope;
    std::string query;
    CSVFilterMatch match = CSVFilterMatch::contains;
    bool caseSensitive = false;
    bool negate = false;
    bool operator==(const CSVFilterCondition&) const = default;
};

// With `cutValues`, adds the number of values (or whole lines) that were
// compared by their first kFieldWindowBytes only: a `contains` may then have
// missed text further in, and such a value never equals the query nor parses
// as a number.
std::vector<int64_t> filter(const CSVRecordIndex& index, const ByteSource& snapshot,
                            const std::vector<CSVFilterCondition>& conditions,
                            const std::vector<FilterCombinator>& joiners, bool keepHeader,
                            int64_t* cutValues = nullptr);

// A value longer than kFieldWindowBytes is compared by its first part (the
// text the counts give for it) and counted in `cutValues`.
std::vector<int64_t> rowsMatchingValues(const CSVRecordIndex& index, const ByteSource& snapshot,
                                        int64_t column, const std::set<std::string>& values,
                                        bool keepHeader, int64_t* cutValues = nullptr);

// ---- dedupe and counts
struct HashKey {
    uint64_t h1 = 0xcbf29ce484222325ULL;
    uint64_t h2 = 0x9e3779b97f4a7c15ULL;
    HashKey() = default;
    explicit HashKey(ByteSpan bytes);
    void append(ByteSpan bytes);
    void append(uint8_t byte);
    bool operator==(const HashKey&) const = default;
};

struct Entry {
    int64_t first = 0;
    int64_t last = 0;
    int64_t count = 0;
};

struct DedupeOutcome {
    // The set of records to remove, ascending without repeats.
    std::vector<int64_t> dropRows;
    std::vector<int64_t> duplicateRows;
    int64_t duplicateGroups = 0;
};

// A set `cancel` stops the walk early; the outcome is then incomplete and
// must be dropped.
DedupeOutcome dedupe(const CSVRecordIndex& index, const ByteSource& snapshot,
                     const std::optional<std::vector<int64_t>>& keyColumns, CSVDedupeKeep keep,
                     bool skipHeader, const platform::CancellationToken* cancel = nullptr);

using ValueCount = std::pair<std::string, int64_t>;

struct ColumnValueCounts {
    std::vector<ValueCount> values;
    bool distinctTruncated = false;
    int64_t rowsScanned = 0;
    // Positions in `values` of values that were cut: longer than
    // kFieldWindowBytes, counted and shown by their first part.
    std::vector<size_t> cutValues;
};

inline constexpr int64_t kValueBrowserDistinctCap = 10000;
inline constexpr int64_t kFrequencyReportDistinctCap = 1000000;

// Both counts stop early when `cancel` is set (the counts are then
// incomplete and must be dropped); `progress` hears the fraction of rows
// walked.
ColumnValueCounts columnValueCounts(const CSVRecordIndex& index, const ByteSource& snapshot,
                                    int64_t column, bool skipHeader, int64_t distinctCap,
                                    const platform::CancellationToken* cancel = nullptr,
                                    const std::function<void(double)>& progress = {});

struct FrequencyCounts {
    std::vector<ValueCount> values;
    bool capReached = false;
    std::vector<size_t> cutValues;  // as in ColumnValueCounts
};
FrequencyCounts frequencyCounts(const CSVRecordIndex& index, const ByteSource& snapshot,
                                int64_t column, bool skipHeader, int64_t distinctCap,
                                const platform::CancellationToken* cancel = nullptr,
                                const std::function<void(double)>& progress = {});

// ---- row streaming
inline constexpr size_t kChunkFlushBytes = 4 * 1024 * 1024;
inline constexpr size_t kChunkReserveBytes = 4 * 1024 * 1024 + 64 * 1024;

// Output laid out at once when the rows lie densely in the source: the
// rows are copied in file order by large sequential reads, at least this
// many bytes of output (and an eighth of it) at a time, two such slabs held.
inline constexpr int64_t kRowSlabBytes = 256 * 1024 * 1024;

// The document's byte order mark, when it has one, comes first. Returns
// false when a record could not be read completely (the file shrank under the
// snapshot): the content is then incomplete and must not replace the document.
// `slabBytes` is for tests.
bool writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
               const ByteSource& snapshot, storage::LineEnding lineEnding,
               std::vector<uint8_t>& into, int64_t slabBytes = kRowSlabBytes);
// Writes to an open file descriptor; sets `failed` at the first failed write
// (then writes nothing more) or when a record could not be read completely.
void writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
               const ByteSource& snapshot, storage::LineEnding lineEnding, int fd, bool& failed,
               int64_t slabBytes = kRowSlabBytes);

}  // namespace CSVAnalysis
}  // namespace tavrin::csv
