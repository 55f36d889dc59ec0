// tavrin-csv FILE (scan|sort|dedupe|counts|filter|fill) …
//
// Builds the record index of FILE, then runs one CSV engine over it and
// reports the times on standard error. Columns count from 0.
//
//   scan
//   sort COLUMN [TYPE] [--desc] [--budget BYTES]          TYPE: text textBinary natural numeric
//   currency date dedupe (COLUMN[,COLUMN…]|all) [--keep first|last|none] counts COLUMN [--cap N]
//   prints value TAB count filter COLUMN (contains|equals|greaterThan|lessThan) QUERY [--case]
//   [--negate]
//
// fill: plans a fill lane from seeds (FillCommand.cpp): "tavrin-csv fill [OPTIONS] SEED…"
// or "tavrin-csv FILE fill COLUMN [--row R] [--seeds N] …".
//
// Values longer than the counts' window are printed cut, followed by "…".
//
// Common options: --header (first row is a header: skipped or kept first),
// --delimiter C, --out PATH (sort, dedupe, filter: write the resulting rows;
// rows without a line break get the file's own line ending),
// --pread (read the file with pread instead of through a piece-table snapshot
// of the mapped file, as the editor does).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FillCommand.h"
#include "csv/ByteSource.h"
#include "csv/CSVAnalysis.h"
#include "csv/CSVRecordIndex.h"
#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

using namespace tavrin::csv;
using Clock = tavrin::bench::SteadyClock;

namespace {

using tavrin::bench::since;

// Exits with status 2 and never returns. Callers rely on that: they check a value, call usage()
// when it is bad, and use the value on the next line without an else or a return.
[[noreturn]] void usage(const char* message = nullptr) {
    if (message) std::fprintf(stderr, "tavrin-csv: %s\n", message);
    std::fprintf(
        stderr,
        "usage: tavrin-csv FILE (scan|sort|dedupe|counts|filter|fill) …\n"
        "  scan\n"
        "  sort COLUMN [TYPE] [--desc] [--budget BYTES]\n"
        "  dedupe (COLUMN[,COLUMN…]|all) [--keep first|last|none]\n"
        "  counts COLUMN [--cap N]\n"
        "  filter COLUMN (contains|equals|greaterThan|lessThan) QUERY [--case] [--negate]\n"
        "  fill COLUMN [--row R] [--seeds N] [--mode MODE] [--count N] …  (also: tavrin-csv fill "
        "SEED…)\n"
        "  options: --header --delimiter C --out PATH\n");
    std::exit(2);
}

// Accepts a string only if strtoll consumes all of it: "12x" stops at the x and is refused. The
// empty string needs its own test, because there end already points at the terminating zero and
// *end alone would let it pass as 0.
int64_t number(const std::string& s) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end) usage(("not a number: " + s).c_str());
    return v;
}

// Writes the rows named in order, in that sequence, to the file out, which is created or emptied
// first. False means the file could not be opened or writeRows reported a failure; the callers
// turn that into exit status 1.
bool writeOrder(const std::string& out, const std::vector<int64_t>& order,
                const CSVRecordIndex& index, const ByteSource& source,
                tavrin::storage::LineEnding lineEnding) {
    const int fd = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(out.c_str());
        return false;
    }
    // Set by writeRows through its last parameter. The time is printed in either case, with a mark
    // when the write failed.
    bool failed = false;
    const auto t = Clock::now();
    CSVAnalysis::writeRows(order, index, source, lineEnding, fd, failed);
    ::close(fd);
    std::fprintf(stderr, "write: %.3f s%s\n", since(t), failed ? " (FAILED)" : "");
    return !failed;
}

}  // namespace

// Options are parsed in full before the file is opened. After that each step needs the one before:
// the line ending gives the newline byte, the newline byte helps detect the delimiter, and the
// index is built with both. One command branch then runs and returns. Status 0 is success, 1 a
// failed open, sort or write, 2 a usage error.
int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    // Tested before the argument count and the option loop, since fill takes options this loop
    // would refuse, and its first form has no FILE at all.
    if ((argc >= 2 && std::strcmp(argv[1], "fill") == 0) ||
        (argc >= 3 && std::strcmp(argv[2], "fill") == 0))
        return fillCommand(argc, argv);
    if (argc < 3) usage();
    const std::string file = argv[1];
    const std::string command = argv[2];
    std::vector<std::string> args;
    std::map<std::string, std::string> options;
    // Options may stand before, between or after the positional arguments. Those gather in args in
    // their order, so args[0] is the first one after the command wherever the options are.
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--header" || a == "--desc" || a == "--case" || a == "--negate" ||
            a == "--pread") {
            // Only the presence of a flag is looked up later; the "1" is never read.
            options[a] = "1";
        } else if (a == "--budget" || a == "--keep" || a == "--cap" || a == "--delimiter" ||
                   a == "--out") {
            // Checked before ++i steps past the end of argv. The next word is taken as the value
            // whatever it looks like, and a repeated option keeps its last value.
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            options[a] = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            // Only a double dash marks an option, so a filter query such as -5 still reaches args.
            usage(("unknown option " + a).c_str());
        } else {
            args.push_back(a);
        }
    }
    const bool header = options.count("--header") > 0;

    // The file is read as UTF-8 as it stands: a byte order mark stays in the
    // bytes the engines see (and in front of every output).
    auto mmap = tavrin::storage::MMapWrapper::open(file);
    if (!mmap) {
        std::fprintf(stderr, "tavrin-csv: %s\n", mmap.error().description().c_str());
        return 1;
    }
    auto original = std::make_shared<tavrin::storage::OriginalBuffer>(
        *mmap, tavrin::storage::DetectedEncoding::utf8);
    std::unique_ptr<ByteSource> source;
    // Both branches fill the same ByteSource pointer, so everything below runs unchanged on
    // either. The mapping above is needed with --pread too, because the line ending is detected
    // from it.
    if (options.count("--pread")) {
        std::string error;
        source = FileByteSource::open(file, &error);
        if (!source) {
            std::fprintf(stderr, "tavrin-csv: %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
    } else {
        tavrin::storage::PieceTable table(original,
                                          std::make_shared<tavrin::storage::AppendBuffer>());
        source = std::make_unique<tavrin::storage::DocumentSnapshot>(table.snapshot());
    }
    // Rows without a line break of their own get the document's line ending
    // when they are written, as in the editor.
    const auto lineEnding = tavrin::storage::OriginalBuffer::detectLineEnding(
        **mmap, CSVAnalysis::documentHasByteOrderMark(*source) ? kByteOrderMark.size() : 0);
    // The scanner takes a single newline byte. CRLF ends in LF, so LF serves for both LF and CRLF
    // files, and only a pure CR file needs CR.
    const uint8_t newline = lineEnding == tavrin::storage::LineEnding::cr ? kCR : kLF;
    CSVDelimiter delimiter = CSVDelimiter::comma();
    if (options.count("--delimiter")) {
        const std::string& d = options["--delimiter"];
        // Tab can be given as the word tab or as a backslash followed by t, which a shell passes
        // on as two characters. Otherwise the first byte alone counts: "||" means "|".
        delimiter = d == "\\t" || d == "tab" ? CSVDelimiter::tab()
                                             : CSVDelimiter::custom(static_cast<uint8_t>(d.at(0)));
    } else {
        // Detection reads no more than this sample from the start of the file. If it finds
        // nothing, delimiter stays the comma set above.
        auto sample = source->bytes(0, static_cast<int64_t>(kDetectSampleBytes));
        if (auto found = CSVDelimiter::detect(sample, newline, CSVDelimiter::comma()))
            delimiter = *found;
    }

    // The delimiter is fixed when the index is constructed, so it has to be settled by now.
    auto index = std::make_shared<CSVRecordIndex>(delimiter);
    index->setTotalBytes(source->totalLength());
    auto t = Clock::now();
    CSVRecordIndex::ScanOptions scanOptions;
    scanOptions.newline = newline;
    index->scan(*source, scanOptions);
    const double scanSeconds = since(t);
    const auto stats = index->stats();
    std::fprintf(
        stderr, "scan: %.3f s, %.2f GB/s, %lld rows, %lld columns (%s), state %s, %lld malformed\n",
        scanSeconds, static_cast<double>(source->totalLength()) / scanSeconds / 1e9,
        static_cast<long long>(stats.rowCount), static_cast<long long>(stats.expectedColumns),
        delimiter.name.c_str(), std::string(toRaw(index->parseState())).c_str(),
        static_cast<long long>(stats.malformedRowCount));
    // Empty means no --out: the commands then run and report but write no rows.
    const std::string out = options.count("--out") ? options["--out"] : "";

    if (command == "scan") {
        // Results go to standard output and times to standard error, so the count can be piped on
        // its own.
        std::printf("%lld\n", static_cast<long long>(stats.rowCount));
        return 0;
    }
    if (command == "sort") {
        if (args.empty()) usage("sort needs a column");
        // The type is numeric unless a second argument names another, and the last value is true
        // unless --desc was given.
        CSVSortSpec spec{number(args[0]), CSVColumnSortType::numeric, options.count("--desc") == 0};
        if (args.size() > 1) {
            auto type = sortTypeFromRaw(args[1]);
            if (!type) usage(("unknown sort type " + args[1]).c_str());
            spec.type = *type;
        }
        const int64_t budget = options.count("--budget") ? number(options["--budget"])
                                                         : CSVAnalysis::kSortCommandBudget;
        t = Clock::now();
        auto outcome = CSVAnalysis::sort(*index, *source, {spec}, header, budget);
        std::fprintf(stderr, "sort: %.3f s, %zu rows, %lld checked, %lld not numeric%s%s\n",
                     since(t), outcome.order.size(), static_cast<long long>(outcome.numericChecked),
                     static_cast<long long>(outcome.nonNumericNonEmpty),
                     outcome.failure.empty() ? "" : ", ", outcome.failure.c_str());
        // Tested after the report, so the reason has been printed, and before writing, so a failed
        // sort leaves an existing output file untouched.
        if (!outcome.failure.empty()) return 1;
        if (!out.empty()) {
            std::vector<int64_t> order;
            // The sorted order leaves the header out, so row 0 goes back in front: {3, 1, 2} is
            // written as {0, 3, 1, 2}.
            if (header) order.push_back(0);
            order.insert(order.end(), outcome.order.begin(), outcome.order.end());
            return writeOrder(out, order, *index, *source, lineEnding) ? 0 : 1;
        }
        return 0;
    }
    if (command == "dedupe") {
        if (args.empty()) usage("dedupe needs columns or all");
        // No value stands for "all", comparing whole rows; otherwise it holds the key columns.
        std::optional<std::vector<int64_t>> columns;
        if (args[0] != "all") {
            columns.emplace();
            size_t pos = 0;
            // For "2,0" the first pass takes "2" and moves pos to 2, the second finds no comma,
            // takes "0" and stops. The <= matters for "2,": pos then equals the size, the empty
            // rest goes to number() and is refused instead of being ignored.
            while (pos <= args[0].size()) {
                const size_t comma = args[0].find(',', pos);
                columns->push_back(number(args[0].substr(
                    pos, comma == std::string::npos ? std::string::npos : comma - pos)));
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
        CSVDedupeKeep keep = CSVDedupeKeep::first;
        if (options.count("--keep")) {
            const std::string& k = options["--keep"];
            keep = k == "last"   ? CSVDedupeKeep::last
                   : k == "none" ? CSVDedupeKeep::none
                                 : CSVDedupeKeep::first;
        }
        t = Clock::now();
        auto outcome = CSVAnalysis::dedupe(*index, *source, columns, keep, header);
        std::fprintf(stderr, "dedupe: %.3f s, %lld groups, %zu duplicates, %zu dropped\n", since(t),
                     static_cast<long long>(outcome.duplicateGroups), outcome.duplicateRows.size(),
                     outcome.dropRows.size());
        if (!out.empty()) {
            std::vector<int64_t> order;
            // Walks all rows and dropRows side by side, which needs dropRows in ascending order: a
            // smaller number after a larger one would never match, and next would stay stuck on
            // it. With 5 rows and dropRows {1, 3} the order becomes {0, 2, 4}.
            size_t next = 0;
            for (int64_t r = 0; r < index->rowCount(); ++r) {
                if (next < outcome.dropRows.size() && outcome.dropRows[next] == r) {
                    ++next;
                    continue;
                }
                order.push_back(r);
            }
            return writeOrder(out, order, *index, *source, lineEnding) ? 0 : 1;
        }
        return 0;
    }
    if (command == "counts") {
        if (args.empty()) usage("counts needs a column");
        const int64_t cap = options.count("--cap") ? number(options["--cap"])
                                                   : CSVAnalysis::kFrequencyReportDistinctCap;
        t = Clock::now();
        auto counts = CSVAnalysis::frequencyCounts(*index, *source, number(args[0]), header, cap);
        std::fprintf(stderr, "counts: %.3f s, %zu values%s\n", since(t), counts.values.size(),
                     counts.capReached ? " (cap reached)" : "");
        // The note goes to standard error so that standard output holds nothing but value and
        // count lines.
        if (!counts.cutValues.empty())
            std::fprintf(stderr,
                         "counts: %zu values longer than %lld bytes were counted by their first "
                         "%lld bytes (shown with \u2026)\n",
                         counts.cutValues.size(),
                         static_cast<long long>(CSVAnalysis::kFieldWindowBytes),
                         static_cast<long long>(CSVAnalysis::kFieldWindowBytes));
        // cutValues holds positions in counts.values, not the values themselves, and is walked
        // once in step with i, so it must be ascending. With cutValues {2} only the third line
        // gets the "…".
        size_t nextCut = 0;
        for (size_t i = 0; i < counts.values.size(); ++i) {
            const bool cut = nextCut < counts.cutValues.size() && counts.cutValues[nextCut] == i;
            if (cut) ++nextCut;
            std::printf("%s%s\t%lld\n", counts.values[i].first.c_str(), cut ? "\u2026" : "",
                        static_cast<long long>(counts.values[i].second));
        }
        return 0;
    }
    if (command == "filter") {
        if (args.size() < 3) usage("filter needs COLUMN MATCH QUERY");
        static const std::map<std::string, CSVAnalysis::CSVFilterMatch> matches = {
            {"contains", CSVAnalysis::CSVFilterMatch::contains},
            {"equals", CSVAnalysis::CSVFilterMatch::equals},
            {"greaterThan", CSVAnalysis::CSVFilterMatch::greaterThan},
            {"lessThan", CSVAnalysis::CSVFilterMatch::lessThan},
        };
        auto m = matches.find(args[1]);
        // Match names are case-sensitive. As usage() does not return, m points at an entry when
        // the condition is built.
        if (m == matches.end()) usage(("unknown match " + args[1]).c_str());
        CSVAnalysis::CSVFilterCondition condition{
            CSVAnalysis::CSVFilterScope::columnAt(number(args[0])), args[2], m->second,
            options.count("--case") > 0, options.count("--negate") > 0};
        t = Clock::now();
        // Filled by filter with the number of values compared only by their first bytes; it stays
        // 0 when none were.
        int64_t cut = 0;
        auto rows = CSVAnalysis::filter(*index, *source, {condition}, {}, header, &cut);
        std::fprintf(stderr, "filter: %.3f s, %zu rows\n", since(t), rows.size());
        if (cut > 0)
            std::fprintf(stderr,
                         "filter: %lld values longer than %lld bytes were compared by their first "
                         "%lld bytes\n",
                         static_cast<long long>(cut),
                         static_cast<long long>(CSVAnalysis::kFieldWindowBytes),
                         static_cast<long long>(CSVAnalysis::kFieldWindowBytes));
        // The rows are written just as filter returned them, with no row 0 added here as sort
        // does. With --out the count appears only on standard error.
        if (!out.empty()) return writeOrder(out, rows, *index, *source, lineEnding) ? 0 : 1;
        std::printf("%zu\n", rows.size());
        return 0;
    }
    // Reached only when no branch above matched, as each of them returns. An unknown command is
    // therefore reported after the file has been scanned.
    usage(("unknown command " + command).c_str());
}
