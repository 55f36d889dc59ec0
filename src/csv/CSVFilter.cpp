// Row filters: conditions joined by AND/OR (AND binds tighter), and the
// value-set filter of the value browser. Both return ascending record numbers.

#include <algorithm>
#include <cmath>

#include "csv/CSVAnalysis.h"
#include "csv/RecordReader.h"
#include "platform/Queues.h"
#include "text/ParseDouble.h"

namespace tavrin::csv::CSVAnalysis {

namespace {

// Lazily computed views of the current record.
struct RecordCache {
    // Not owned; points at the worker's reader, set by reset.
    RecordReader* reader = nullptr;
    RecordReader::Record record;
    // Each flag says whether its view belongs to the current record; the strings and the vector
    // hold old content until it is set.
    bool haveLine = false, haveLowerLine = false, haveFields = false;
    bool lineCut = false;
    std::string line, lowerLine;
    std::vector<CSVField> fields;
    int64_t cutValues = 0;  // values of this worker compared by their first part only

    // Has to run before a record is evaluated, or the conditions would see the previous record's
    // text. cutValues is left alone because it adds up over all the worker's records.
    void reset(RecordReader& r, const RecordReader::Record& rec) {
        reader = &r;
        record = rec;
        haveLine = haveLowerLine = haveFields = false;
    }
    const std::vector<CSVField>& fieldList() {
        // The first column condition pays for the split and later ones reuse it. It splits the
        // whole record, as conditions may name different columns.
        if (!haveFields) {
            reader->split(record, fields);
            haveFields = true;
        }
        return fields;
    }
};

// The whole-line text: trailing LF and CR bytes removed, UTF-8 repaired, cut
// to kFieldWindowBytes.
const std::string& cachedLineText(bool caseSensitive, RecordCache& cache) {
    if (!cache.haveLine) {
        WindowedValue v = cache.record.held() ? windowedLine(cache.record.bytes)
                                              : windowedLine(cache.reader->snapshot(),
                                                             cache.record.start, cache.record.end);
        cache.line = composed(v.text);
        cache.lineCut = v.cut;
        // Counted while the line is built, so once per record however many whole-line conditions
        // read it.
        if (v.cut) ++cache.cutValues;
        cache.haveLine = true;
    }
    if (caseSensitive) return cache.line;
    // Both forms are kept, so conditions with and without case sensitivity can share one record.
    if (!cache.haveLowerLine) {
        cache.lowerLine = lowercased(cache.line);
        cache.haveLowerLine = true;
    }
    return cache.lowerLine;
}

// Points into the caller's condition list, which must outlive it. The query is prepared the same
// way as the values, because compare works on plain bytes.
struct PreparedCondition {
    const CSVFilterCondition* condition;
    std::string query;  // composed, lower-cased unless case-sensitive
};

// A cut value is compared by its first part; as a number it does not parse.
bool compare(const std::string& value, bool cut, const PreparedCondition& pc) {
    switch (pc.condition->match) {
        case CSVFilterMatch::contains:
            // An empty query would be found in any text, so it is made to match nothing.
            return !pc.query.empty() && value.find(pc.query) != std::string::npos;
        case CSVFilterMatch::equals:
            // The rest of a cut value is unknown, so equality cannot be claimed for it.
            return !cut && value == pc.query;
        case CSVFilterMatch::greaterThan:
        case CSVFilterMatch::lessThan: {
            // The first digits of a longer number would read as a different, smaller one.
            if (cut) return false;
            auto v = text::parseDouble(trimWhiteSpace(value));
            auto q = text::parseDouble(trimWhiteSpace(pc.query));
            // Text that is no number on either side gives false for both directions, and so does
            // NaN.
            if (!v || !q || std::isnan(*v) || std::isnan(*q)) return false;
            return pc.condition->match == CSVFilterMatch::greaterThan ? *v > *q : *v < *q;
        }
    }
    return false;
}

bool compareField(const CSVField& f, RecordCache& cache, const PreparedCondition& pc) {
    WindowedValue v = cache.reader->value(cache.record, f);
    // Counts comparisons, not distinct fields: a long field tested by two conditions adds two.
    if (v.cut) ++cache.cutValues;
    std::string t = composed(v.text);
    return compare(pc.condition->caseSensitive ? t : lowercased(t), v.cut, pc);
}

bool evaluate(const PreparedCondition& pc, RecordCache& cache) {
    const CSVFilterCondition& c = *pc.condition;
    bool result = false;
    switch (c.scope.kind) {
        case CSVFilterScope::Kind::wholeLine: {
            const std::string& line = cachedLineText(c.caseSensitive, cache);
            result = compare(line, cache.lineCut, pc);
            break;
        }
        case CSVFilterScope::Kind::column: {
            const auto& fields = cache.fieldList();
            // A record too short for the column leaves result false, so a negated condition
            // accepts it.
            if (c.scope.column >= 0 && static_cast<size_t>(c.scope.column) < fields.size())
                result = compareField(fields[static_cast<size_t>(c.scope.column)], cache, pc);
            break;
        }
        case CSVFilterScope::Kind::anyColumn:
            // Stops at the first hit. Negated, the condition means that no field matches, not that
            // some field fails to.
            for (const auto& f : cache.fieldList())
                if (compareField(f, cache, pc)) {
                    result = true;
                    break;
                }
            break;
    }
    return c.negate ? !result : result;
}

// Records per block of the parallel evaluation.
constexpr int64_t kFilterBlockRows = 1 << 18;

}  // namespace

std::vector<int64_t> filter(const CSVRecordIndex& index, const ByteSource& snapshot,
                            const std::vector<CSVFilterCondition>& conditions,
                            const std::vector<FilterCombinator>& joiners, bool keepHeader,
                            int64_t* cutValues) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
    std::vector<int64_t> result;
    // Without conditions all records are returned, whatever keepHeader says, and cutValues is not
    // touched.
    if (conditions.empty()) {
        result.resize(static_cast<size_t>(rows));
        for (int64_t r = 0; r < rows; ++r) result[static_cast<size_t>(r)] = r;
        return result;
    }
    std::vector<PreparedCondition> prepared;
    // Must be a reference: the prepared entry stores the address of c, and a copy would be gone
    // after the iteration.
    for (const auto& c : conditions) {
        std::string q = composed(c.query);
        prepared.push_back({&c, c.caseSensitive ? q : lowercased(q)});
    }
    int64_t r = 0;
    if (keepHeader) {
        // Record 0 is kept without being tested; without keepHeader it is filtered like the
        // others.
        if (rows >= 1) result.push_back(0);
        r = 1;
    }
    const size_t count = prepared.size();
    // Evaluates AND groups from left to right. For A and B or C, group is A && B at i = 1; the OR
    // after it either accepts the record or starts a new group holding C.
    auto matches = [&](RecordReader& rowReader, RecordCache& cache, int64_t row) {
        auto record = rowReader.record(row);
        if (!record) return false;
        cache.reset(rowReader, *record);
        bool group = true;
        for (size_t i = 0; i < count; ++i) {
            // Once a group has failed, its remaining conditions are skipped, which saves decoding
            // their fields.
            if (group) group = evaluate(prepared[i], cache);
            const bool last = i + 1 == count;
            // joiners[i] stands between conditions i and i + 1; a missing one counts as AND.
            const bool orNext = !last && i < joiners.size() && joiners[i] == FilterCombinator::or_;
            if (last || orNext) {
                if (group) return true;
                group = true;
            }
        }
        return false;
    };
    // Records are independent: blocks of them are evaluated in parallel and
    // their matches appended in record order.
    const size_t workers = std::max<size_t>(1, platform::activeProcessorCount());
    // Each part uses the reader, cache and result list at its own index, so parts running at the
    // same time do not share them.
    std::vector<RecordReader> readers(workers, reader);
    std::vector<RecordCache> caches(workers);
    std::vector<std::vector<int64_t>> found(workers);
    for (int64_t block = r; block < rows; block += kFilterBlockRows) {
        const int64_t n = std::min(kFilterBlockRows, rows - block);
        // One part per 4096 records begun, capped at the worker count. 10000 records give (10000 +
        // 4095) / 4096 = 3 parts, and n is at least 1 here, so there is no division by zero below.
        const size_t parts = std::min<size_t>(workers, static_cast<size_t>((n + 4095) / 4096));
        platform::concurrentPerform(parts, [&](size_t w) {
            // The lists are reused from block to block; without this, earlier matches would be
            // appended again.
            found[w].clear();
            // The end of part w is computed like the start of part w + 1, so no record is missed
            // or tested twice: 10000 records in 3 parts split at 3333 and 6666.
            const int64_t b = block + n * static_cast<int64_t>(w) / static_cast<int64_t>(parts);
            const int64_t e = block + n * static_cast<int64_t>(w + 1) / static_cast<int64_t>(parts);
            for (int64_t row = b; row < e; ++row)
                if (matches(readers[w], caches[w], row)) found[w].push_back(row);
        });
        // Appending by part number, not by finishing order, keeps the record numbers ascending.
        for (size_t w = 0; w < parts; ++w)
            result.insert(result.end(), found[w].begin(), found[w].end());
    }
    // Adds to the caller's counter, which must therefore be initialised beforehand.
    if (cutValues)
        for (const auto& c : caches) *cutValues += c.cutValues;
    return result;
}

std::vector<int64_t> rowsMatchingValues(const CSVRecordIndex& index, const ByteSource& snapshot,
                                        int64_t column, const std::set<std::string>& values,
                                        bool keepHeader, int64_t* cutValues) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
    std::vector<int64_t> result;
    int64_t r = 0;
    if (keepHeader) {
        if (rows >= 1) result.push_back(0);
        r = 1;
    }
    std::unordered_set<std::string> wanted;
    // Composed like the field values below, so that equal text in different Unicode forms meets.
    // Case is not folded here.
    for (const auto& v : values) wanted.insert(composed(v));
    // With nothing selected, only a kept header comes back.
    if (wanted.empty()) return result;
    std::vector<CSVField> fields;
    // Lets the split stop at the wanted column: column 2 needs three fields.
    const size_t fieldsNeeded = column >= 0 ? static_cast<size_t>(column) + 1 : 1;
    for (; r < rows; ++r) {
        auto record = reader.record(r);
        if (!record) continue;
        if (!reader.split(*record, fields, fieldsNeeded)) continue;
        std::string value;
        // A record without this column keeps an empty value, so it is returned when the empty text
        // is among the selected values.
        if (column >= 0 && static_cast<size_t>(column) < fields.size()) {
            // A cut value is compared by its first part, as the counts list it.
            WindowedValue v = reader.value(*record, fields[static_cast<size_t>(column)]);
            // Counted whether or not the record then matches.
            if (v.cut && cutValues) ++*cutValues;
            value = composed(v.text);
        }
        if (wanted.count(value)) result.push_back(r);
    }
    return result;
}

}  // namespace tavrin::csv::CSVAnalysis
