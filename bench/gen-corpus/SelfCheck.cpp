/*
 * Generates small log and table files in memory and checks that they keep the promises of the
 * corpus generator. runSelfCheck goes through each format and a range of sizes, testing exact
 * length, independence from thread count and the final line break, and then hands larger texts to
 * checkLog or checkTable. Those two return an empty string when all is well and a description of
 * the first problem otherwise. Finally it compares seeds and checks that a small file is the
 * beginning of a larger one.
 */
#include "SelfCheck.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "CorpusWriter.h"
#include "LogGenerator.h"
#include "TableGenerator.h"
#include "TextFormat.h"

namespace tavrin::gencorpus {
namespace {

struct Kind {
    std::string_view name;
    char delimiter;  // 0 for logs
    bool crlf;
};

// A zero delimiter selects the log generator, and crlf is then ignored.
std::unique_ptr<BlockGenerator> makeGenerator(const Kind& kind, uint64_t seed) {
    if (kind.delimiter == 0) return std::make_unique<LogGenerator>(seed);
    return std::make_unique<TableGenerator>(seed, kind.delimiter, kind.crlf);
}

std::string generate(const Kind& kind, uint64_t seed, uint64_t size, unsigned threads) {
    const auto generator = makeGenerator(kind, seed);
    StringSink sink;
    CorpusWriter::write(*generator, size, threads, sink);
    // The string is a member of a local object, which a plain return would copy; std::move avoids
    // that for texts of several megabytes.
    return std::move(sink.bytes);
}

// Tests the shape only, so a month of 99 would pass. The length test comes first because the loop
// indexes the line without further checks.
bool isTimestamp(std::string_view line) {
    if (line.size() < kTimestampLength) return false;
    static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd.dddZ";
    for (size_t i = 0; i < kPattern.size(); ++i) {
        const char c = line[i];
        if (kPattern[i] == 'd' ? (c < '0' || c > '9') : c != kPattern[i]) return false;
    }
    return true;
}

// Every line is a record starting with a timestamp no earlier than the one before,
// or a tab-indented continuation line.
std::string checkLog(std::string_view text) {
    std::string_view previous;
    size_t lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return "no line break at the end";
        const std::string_view line = text.substr(start, end - start);
        ++lineNumber;
        if (line.starts_with('\t')) {
            if (previous.empty()) return "continuation line before any record";
        } else if (!isTimestamp(line)) {
            return fmt::format("line {} has no timestamp", lineNumber);
        } else {
            const std::string_view stamp = line.substr(0, kTimestampLength);
            // Comparing text is enough, since fixed-width fields ordered from year to millisecond
            // sort in time order. Equal stamps are allowed: the generator repeats one when it
            // reaches the end of a block's span, and the filler line copies the last one.
            if (stamp < previous) return fmt::format("line {} goes back in time", lineNumber);
            previous = stamp;
        }
        start = end + 1;
    }
    return {};
}

// Runs the quote-aware record scanner over the table and checks the header, the
// field counts, the line endings and that no quote is left open.
std::string checkTable(std::string_view text, char delimiter, bool crlf) {
    enum { kUnquoted, kQuoted, kQuoteSeen } state = kUnquoted;
    bool atFieldStart = true;
    bool anomaly = false;
    uint32_t fields = 1;
    uint64_t records = 0;
    uint64_t malformed = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Done before the state is looked at, so line breaks inside quoted fields have to follow
        // the same convention as those between records.
        if (c == '\n') {
            const bool hasCr = i > 0 && text[i - 1] == '\r';
            if (hasCr != crlf) return fmt::format("inconsistent line break at byte {}", i);
        } else if (c == '\r' && !crlf) {
            return fmt::format("carriage return at byte {}", i);
        }
        switch (state) {
            case kQuoted:
                if (c == '"') state = kQuoteSeen;
                continue;
            case kQuoteSeen:
                if (c == '"') {
                    state = kQuoted;
                    continue;
                }
                state = kUnquoted;
                // Anything but a delimiter or line break after a closing quote, as in "ab"c, marks
                // the record as malformed. A delimiter or line break leaves the switch and is
                // handled below like any unquoted one.
                if (c != delimiter && c != '\n' && c != '\r') {
                    anomaly = true;
                    atFieldStart = false;
                    continue;
                }
                break;
            case kUnquoted:
                break;
        }
        // A quote opens a quoted field only as its first character; later in an unquoted field, as
        // in 5" pipe, it is ordinary text.
        if (c == '"' && atFieldStart) {
            state = kQuoted;
            atFieldStart = false;
        } else if (c == delimiter) {
            ++fields;
            atFieldStart = true;
        } else if (c == '\n') {
            // The first record is the header and must have the right field count; later records
            // with a wrong count are only tallied.
            if (records == 0 && fields != TableShape::kColumns) return "header field count";
            if (fields != TableShape::kColumns || anomaly) ++malformed;
            ++records;
            fields = 1;
            anomaly = false;
            atFieldStart = true;
        } else if (c != '\r') {
            atFieldStart = false;
        }
    }
    // Comes before the line break test because a text may end with a line break that is still
    // inside quotes.
    if (state != kUnquoted) return "ends inside a quoted field";
    if (text.empty() || text.back() != '\n') return "no line break at the end";
    // Accepts up to 0.5 % malformed records: of 2,000, ten pass and eleven fail. With 1,000
    // records or fewer the share is not judged.
    if (records > 1000 && malformed * 200 > records)
        return fmt::format("{} malformed records of {}", malformed, records);
    return {};
}

}  // namespace

bool runSelfCheck() {
    static constexpr Kind kKinds[] = {{"log", 0, false},
                                      {"csv", ',', false},
                                      {"csv --crlf", ',', true},
                                      {"tsv", '\t', false},
                                      {"tsv --crlf", '\t', true}};
    // Tiny sizes, block-sized ones (~4-5 MB per block) and sizes just past a boundary.
    static constexpr uint64_t kSizes[] = {0,   1,    2,      37,        64,        100,
                                          150, 1000, 65'536, 4'000'001, 9'437'184, 12'000'017};
    int failures = 0;
    // Reports and counts without stopping, so one run shows the failures of all formats and sizes.
    auto fail = [&](std::string_view kind, uint64_t size, std::string_view what) {
        fmt::print(stderr, "self-check: {} --size {}: {}\n", kind, size, what);
        ++failures;
    };

    for (const Kind& kind : kKinds) {
        for (const uint64_t size : kSizes) {
            // The single-threaded text is the reference for the checks that follow.
            const std::string one = generate(kind, 7, size, 1);
            if (one.size() != size) {
                fail(kind.name, size, fmt::format("wrote {} bytes", one.size()));
                continue;
            }
            if (generate(kind, 7, size, 3) != one) fail(kind.name, size, "depends on threads");
            if (size > 0 && one.back() != '\n') fail(kind.name, size, "no final line break");
            // Below a few hundred bytes the text is merely cut; check shape above that.
            if (size < 1000) continue;
            const std::string problem =
                kind.delimiter == 0 ? checkLog(one) : checkTable(one, kind.delimiter, kind.crlf);
            if (!problem.empty()) fail(kind.name, size, problem);
        }
        const uint64_t size = 100'000;
        if (generate(kind, 7, size, 2) == generate(kind, 8, size, 2))
            fail(kind.name, size, "seed makes no difference");
        // A larger file starts with the same records as a smaller one; only the
        // smaller one's filler line (its last line) differs.
        const std::string small = generate(kind, 7, size, 2);
        const std::string large = generate(kind, 7, 2 * size, 2);
        // The search starts just before the final line break and so finds the one that ends the
        // line before the filler. For "a\nb\nfill\n" it starts at index 7, finds 3 and keeps the 4
        // bytes "a\nb\n".
        const size_t keep = small.rfind('\n', small.size() - 2) + 1;
        if (large.compare(0, keep, small, 0, keep) != 0)
            fail(kind.name, size, "smaller file is not a prefix of a larger one");
    }
    if (failures == 0) fmt::print(stderr, "self-check: all passed\n");
    return failures == 0;
}

}  // namespace tavrin::gencorpus
