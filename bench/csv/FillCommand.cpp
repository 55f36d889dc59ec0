// The fill command of tavrin-csv: plans one lane of a fill from seed texts
// (given on the command line, or read from rows of a column of a CSV file)
// and writes the mode, the explanation and the generated values, with the
// times of planning and generating on standard error.
//
//   tavrin-csv fill [OPTIONS] SEED…
//   tavrin-csv FILE fill COLUMN [--row R] [--seeds N] [--header] [--delimiter C] [OPTIONS]
//
// OPTIONS:
//   --mode MODE   auto (default), copy, repeat, linear:STEP, growth:MULTIPLIER,
//                 date:UNIT:STEP, list:ID:STRIDE, text:INDEX:STEP[:WIDTH]
//   --count N     values to write (default 10)
//   --from I      first step index (default: the cell after the seeds, or the
//                 cell before them with --backward)
//   --backward    fill up/left: indexes -1, -2, …
//   --cycle N     ask for indexes from, from + 1, …, from + N - 1 over and over
//                 (keeps long benchmark runs inside a calendar or decimal range)
//   --quiet       write no values (times only)
// FILE fill: COLUMN counts from 0; --row R is the first seed's row, counted
// from 0 (after the header row with --header); --seeds N rows (default 2).
// A value the generator cannot produce stops the fill with the grid's message.

#include "FillCommand.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "csv/ByteSource.h"
#include "csv/CSVField.h"
#include "csv/CSVRecordIndex.h"
#include "csv/fill/FillPlanner.h"
#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "storage/SnapshotReader.h"

using namespace tavrin::csv;
using tavrin::bench::since;
using Clock = tavrin::bench::SteadyClock;

namespace {

// Bad usage ends here with exit status 2, while a failed plan, a value that cannot be produced or
// a file that cannot be opened returns 1. Because this never returns, callers may use an optional
// right after checking it, and parseMode can end on a call to it without returning a mode.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tavrin-csv fill: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: tavrin-csv fill [OPTIONS] SEED…\n"
                 "       tavrin-csv FILE fill COLUMN [--row R] [--seeds N] [--header] [--delimiter "
                 "C] [OPTIONS]\n"
                 "  --mode auto|copy|repeat|linear:STEP|growth:MULTIPLIER|date:UNIT:STEP|"
                 "list:ID:STRIDE|text:INDEX:STEP[:WIDTH]\n"
                 "  --count N  --from I  --backward  --cycle N  --quiet\n");
    std::exit(2);
}

// The whole text has to be a base 10 number: for "12x" strtoll stops at the x, *end is not the
// terminator and the command exits. The empty text needs its own test, since there end already
// points at the terminator and would look fully read.
int64_t integer(const std::string& s) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end) fail("not an integer: " + s);
    return v;
}

Decimal decimal(const std::string& s) {
    auto d = Decimal::parse(s);
    if (!d) fail("not a decimal: " + s);
    return *d;
}

// Returns one part more than there are colons and keeps empty ones, so there is always a p[0] for
// parseMode to read. "text:0:5" is cut at 4 and 6 into "text", "0" and "5"; "linear:" gives
// "linear" and an empty part, which is then handed to decimal().
std::vector<std::string> splitColons(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t colon = s.find(':', start);
        parts.push_back(
            s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// A mode is accepted only when both its name and its number of parts fit, so "copy:1" or a bare
// "linear" falls through every test to the failure at the end. A new mode has to be added here, in
// describe() and in the usage text.
FillMode parseMode(const std::string& text) {
    const auto p = splitColons(text);
    const std::string& kind = p[0];
    if (kind == "auto" && p.size() == 1) return FillMode::automatic();
    if (kind == "copy" && p.size() == 1) return FillMode::copy();
    if (kind == "repeat" && p.size() == 1) return FillMode::repeatPattern();
    if (kind == "linear" && p.size() == 2) return FillMode::linear(decimal(p[1]));
    if (kind == "growth" && p.size() == 2) return FillMode::growth(decimal(p[1]));
    if (kind == "date" && p.size() == 3) {
        const auto unit = dateTimeFillUnitFromRaw(p[1]);
        if (!unit) fail("unknown unit " + p[1]);
        return FillMode::dateTime(*unit, integer(p[2]));
    }
    if (kind == "list" && p.size() == 3) return FillMode::customList(p[1], integer(p[2]));
    // The width is optional: "text:1:5" passes nullopt, "text:1:5:4" passes token index 1, step 5
    // and minimum width 4.
    if (kind == "text" && (p.size() == 3 || p.size() == 4)) {
        return FillMode::textNumber(
            integer(p[1]), decimal(p[2]),
            p.size() == 4 ? std::optional<int64_t>(integer(p[3])) : std::nullopt);
    }
    fail("unknown mode " + text);
}

// Modes that carry parameters are recognised by get() returning a non-null pointer, the plain ones
// by their kind. Whatever matches none of them is reported as "auto".
std::string describe(const FillMode& mode) {
    if (const auto* m = mode.get<FillMode::Linear>()) return "linear step " + m->step.toString();
    if (const auto* m = mode.get<FillMode::Growth>())
        return "growth multiplier " + m->multiplier.toString();
    if (const auto* m = mode.get<FillMode::DateTime>())
        return "dateTime " + std::string(toRaw(m->unit)) + " step " + std::to_string(m->step);
    if (const auto* m = mode.get<FillMode::CustomList>())
        return "customList " + m->listID + " stride " + std::to_string(m->stride);
    if (const auto* m = mode.get<FillMode::TextNumber>()) {
        return "textNumber token " + std::to_string(m->tokenIndex) + " step " + m->step.toString() +
               (m->minimumWidth ? " width " + std::to_string(*m->minimumWidth) : "");
    }
    if (mode.kind() == FillMode::Kind::copy) return "copy";
    if (mode.kind() == FillMode::Kind::repeatPattern) return "repeatPattern";
    return "auto";
}

// Both forms of the command parse all of these, but the row, seeds, header and delimiter settings
// are read only by fillFromFile().
struct Options {
    FillMode mode;
    int64_t count = 10;
    // Stays empty unless --from is given, because the default depends on the direction and on the
    // plan's seed count, neither of which is settled while options are parsed.
    std::optional<int64_t> from;
    bool backward = false;
    // 0 means no cycling; planAndGenerate() wraps the indexes only for values above 0.
    int64_t cycle = 0;
    bool quiet = false;
    // Reading seeds from a file.
    int64_t row = 0;
    int64_t seeds = 2;
    bool header = false;
    std::string delimiter;
};

// Parses argv[first…]; plain arguments are returned.
std::vector<std::string> parseOptions(int argc, char** argv, int first, Options& o) {
    std::vector<std::string> plain;
    // Takes the next argument whatever it looks like, so "--from -3" works. It moves the caller's
    // loop index through the reference; otherwise the loop would read the value again as a seed or
    // an option.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i]);
        return argv[++i];
    };
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mode") {
            o.mode = parseMode(value(i));
        } else if (a == "--count") {
            o.count = integer(value(i));
        } else if (a == "--from") {
            o.from = integer(value(i));
        } else if (a == "--backward") {
            o.backward = true;
        } else if (a == "--cycle") {
            o.cycle = integer(value(i));
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--row") {
            o.row = integer(value(i));
        } else if (a == "--seeds") {
            o.seeds = integer(value(i));
        } else if (a == "--header") {
            o.header = true;
        } else if (a == "--delimiter") {
            o.delimiter = value(i);
        } else if (a == "--") {
            // Everything after "--" is plain, which is how a seed that itself starts with two
            // dashes can be given. The inner loop uses up i, so the outer loop ends too. A seed
            // such as "-5" needs no "--", as only a double dash marks an option.
            for (++i; i < argc; ++i) plain.push_back(argv[i]);
        } else if (a.rfind("--", 0) == 0) {
            fail("unknown option " + a);
        } else {
            plain.push_back(a);
        }
    }
    return plain;
}

// Plans the lane and writes its values; the times go to standard error.
int planAndGenerate(const std::vector<std::string>& seeds, const Options& o) {
    // Fetched before the clock starts, so that the planning time does not include it.
    const auto lists = FillList::allLists();
    auto t = Clock::now();
    auto plan = FillLanePlan::plan(seeds, o.mode, lists);
    const double planSeconds = since(t);
    if (!plan) {
        std::fprintf(stderr, "plan: %.1f us: %s\n", planSeconds * 1e6,
                     plan.error().message().c_str());
        return 1;
    }
    // Prints the mode held by the plan, not the one asked for in the options.
    std::printf("mode: %s\nexplanation: %s\n", describe(plan->mode).c_str(),
                plan->explanation.c_str());
    // Flushed before the generating clock starts, so these lines are not part of its time and come
    // out ahead of later messages on standard error.
    std::fflush(stdout);

    const int64_t step = o.backward ? -1 : 1;
    // With three seeds the default is index 3 going forward (3, 4, 5, …) and -1 going backward
    // (-1, -2, -3, …). A given --from replaces either start, and --backward then counts down from
    // it.
    const int64_t from = o.from.value_or(o.backward ? -1 : plan->seedCount);
    std::string buffer;
    constexpr size_t kFlushBytes = 1 << 20;
    // The buffer is below kFlushBytes before each append, so the extra 4096 bytes let the value
    // that crosses the limit fit without a reallocation unless it is longer than that.
    buffer.reserve(kFlushBytes + 4096);
    int64_t bytes = 0;
    t = Clock::now();
    for (int64_t i = 0; i < o.count; ++i) {
        // With --cycle 3 and a start of 2 the indexes asked for are 2, 3, 4, 2, 3, 4, …; --count
        // still sets how many values are made.
        const int64_t offset = o.cycle > 0 ? i % o.cycle : i;
        const auto text = plan->generator->value(from + step * offset);
        // The values made so far are still in the buffer and are written first, so the output ends
        // just before the failing index.
        if (!text) {
            std::fwrite(buffer.data(), 1, buffer.size(), stdout);
            std::fprintf(stderr, "index %lld: %s\n", static_cast<long long>(from + step * offset),
                         FillError::overflow().message().c_str());
            return 1;
        }
        // The value is still generated, only not written; its size plus the newline is counted
        // here because the buffer stays empty and adds nothing to the totals below.
        if (o.quiet) {
            bytes += static_cast<int64_t>(text->size()) + 1;
            continue;
        }
        buffer += *text;
        buffer.push_back('\n');
        if (buffer.size() >= kFlushBytes) {
            bytes += static_cast<int64_t>(buffer.size());
            std::fwrite(buffer.data(), 1, buffer.size(), stdout);
            buffer.clear();
        }
    }
    bytes += static_cast<int64_t>(buffer.size());
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
    // Read after the flush, so without --quiet the rate includes writing the values to standard
    // output.
    const double seconds = since(t);
    std::fprintf(stderr,
                 "plan: %.1f us (%zu seeds); generate: %lld values, %lld bytes, %.3f s, %.2f M "
                 "values/s\n",
                 planSeconds * 1e6, seeds.size(), static_cast<long long>(o.count),
                 static_cast<long long>(bytes), seconds,
                 seconds > 0 ? static_cast<double>(o.count) / seconds / 1e6 : 0.0);
    return 0;
}

// Seeds from rows of a column of a CSV file (decoded field texts).
int fillFromFile(const std::string& file, int argc, char** argv) {
    Options o;
    // Options start at 3, after the program, FILE and the word "fill".
    const auto plain = parseOptions(argc, argv, 3, o);
    if (plain.size() != 1) fail("FILE fill needs one COLUMN");
    // Checked before the file is opened, so a bad column exits without a scan.
    const int64_t column = integer(plain[0]);

    auto mmap = tavrin::storage::MMapWrapper::open(file);
    if (!mmap) {
        std::fprintf(stderr, "tavrin-csv: %s\n", mmap.error().description().c_str());
        return 1;
    }
    auto original = std::make_shared<tavrin::storage::OriginalBuffer>(
        *mmap, tavrin::storage::DetectedEncoding::utf8);
    // Nothing is edited here, so the append buffer stays empty; the table serves to give the
    // snapshot that detection, the scan and the seed reading all read from.
    tavrin::storage::PieceTable table(original, std::make_shared<tavrin::storage::AppendBuffer>());
    const tavrin::storage::DocumentSnapshot source(table.snapshot());
    CSVDelimiter delimiter = CSVDelimiter::comma();
    // Accepts "tab" or a backslash followed by t for a tab; of other texts only the first byte
    // counts. Without the option the delimiter is detected from a sample at the start of the file,
    // and comma remains when detection finds none.
    if (!o.delimiter.empty()) {
        delimiter = o.delimiter == "\\t" || o.delimiter == "tab"
                        ? CSVDelimiter::tab()
                        : CSVDelimiter::custom(static_cast<uint8_t>(o.delimiter[0]));
    } else if (auto found =
                   CSVDelimiter::detect(source.bytes(0, static_cast<int64_t>(kDetectSampleBytes)),
                                        kLF, CSVDelimiter::comma())) {
        delimiter = *found;
    }
    // The same delimiter is used again to split the rows below, so that record bounds and fields
    // agree.
    CSVRecordIndex index(delimiter);
    index.setTotalBytes(source.totalLength());
    auto t = Clock::now();
    index.scan(source, {});
    std::fprintf(stderr, "scan: %.3f s, %lld rows\n", since(t),
                 static_cast<long long>(index.rowCount()));

    t = Clock::now();
    std::vector<std::string> seeds;
    // With --header and --row 0 the first seed comes from row 1. Rows past the end are left out
    // without an error, so the plan may get fewer seeds than asked for, or none.
    const int64_t first = o.row + (o.header ? 1 : 0);
    for (int64_t row = first; row < first + o.seeds && row < index.rowCount(); ++row) {
        const auto range = index.byteRange(row);
        if (!range) break;
        const auto bytes = source.bytes(range->start, range->end);
        const auto fields = CSVField::split(bytes, delimiter.byte);
        // A row too short to have the column gives an empty seed instead of being skipped, so the
        // later seeds keep their place in the lane.
        seeds.push_back(column < static_cast<int64_t>(fields.size())
                            ? fields[static_cast<size_t>(column)].textIn(bytes)
                            : std::string());
    }
    std::fprintf(stderr, "seeds: %zu read in %.1f us\n", seeds.size(), since(t) * 1e6);
    const auto started = Clock::now();
    const int result = planAndGenerate(seeds, o);
    std::fprintf(stderr, "plan + generate: %.3f s\n", since(started));
    return result;
}

}  // namespace

// The word "fill" in second place selects the file form, with the file's path before it. Otherwise
// the arguments from 2 on are seeds and options.
int fillCommand(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[2]) == "fill") return fillFromFile(argv[1], argc, argv);
    Options o;
    const auto seeds = parseOptions(argc, argv, 2, o);
    return planAndGenerate(seeds, o);
}
