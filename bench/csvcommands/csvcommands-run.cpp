// csvcommands-run FILE (sort COLUMN|dedupe|dedupe-column COLUMN|counts COLUMN|
//                       filter COLUMN VALUE|totab) [--stream FOLDER]
//
// What a CSV menu command does after its dialog, without the window: the
// record index of FILE (first row a header), a frozen view of it, then
//   sort COLUMN            numeric sort by COLUMN (0-based), header kept first;
//   dedupe                 whole-row dedupe, first occurrence kept;
//   dedupe-column COLUMN   dedupe keyed on one column, first occurrence kept;
//   counts COLUMN          frequency counts of COLUMN as the TSV report;
//   filter COLUMN VALUE    the rows whose COLUMN equals VALUE (the grid's row
//                          filter: row numbers only, nothing written);
//   totab                  Convert to Tab: every row re-emitted tab-delimited;
// and the result built in memory as the in-place edit takes it, or with
// --stream written to a new file in FOLDER as the streamed document is.
// Times and peak memory go to standard error.

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "csv/CSVAnalysis.h"
#include "csvcommands/CSVCommandFrame.h"
#include "csvcommands/Rewrites.h"
#include "csvcommands/RowOrder.h"
#include "csvcommands/TableCommands.h"
#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

using namespace tavrin;
using Clock = bench::SteadyClock;

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: csvcommands-run FILE (sort COLUMN|dedupe|dedupe-column COLUMN|"
                 "counts COLUMN|filter COLUMN VALUE|totab) [--stream FOLDER]\n");
    std::exit(2);
}

// The anonymous part of the resident set now (KB): what the run holds
// itself, without the file's mapped pages.
long anonymousKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

long peakKB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    bench::usePrivateDataFolder();
    if (argc < 3) usage();
    const std::string file = argv[1];
    const std::string command = argv[2];
    int64_t column = 0;
    int next = 3;
    std::string value;
    if (command == "sort" || command == "counts" || command == "dedupe-column") {
        if (argc < 4) usage();
        column = std::stoll(argv[3]);
        next = 4;
    } else if (command == "filter") {
        if (argc < 5) usage();
        column = std::stoll(argv[3]);
        value = argv[4];
        next = 5;
    } else if (command != "dedupe" && command != "totab") {
        usage();
    }
    std::optional<std::string> streamFolder;
    for (int i = next; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stream") == 0 && i + 1 < argc)
            streamFolder = argv[++i];
        else
            usage();
    }

    auto mmap = storage::MMapWrapper::open(file);
    if (!mmap) {
        std::fprintf(stderr, "csvcommands-run: %s\n", mmap.error().description().c_str());
        return 1;
    }
    auto original =
        std::make_shared<storage::OriginalBuffer>(*mmap, storage::DetectedEncoding::utf8);
    storage::PieceTable table(original, std::make_shared<storage::AppendBuffer>());
    const storage::DocumentSnapshot snapshot(table.snapshot());
    const auto lineEnding = storage::OriginalBuffer::detectLineEnding(**mmap, 0);

    const auto all = Clock::now();
    auto t = Clock::now();
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(snapshot.totalLength());
    index->scan(snapshot, {});
    std::fprintf(stderr, "index    %.3f s  %lld rows\n", bench::since(t),
                 static_cast<long long>(index->rowCount()));
    t = Clock::now();
    const auto frozen = index->frozenView();
    std::fprintf(stderr, "frozen   %.3f s\n", bench::since(t));

    const std::string name = "bench (" + command + ") stamp.csv";
    auto finishRows = [&](const std::vector<int64_t>& order) {
        auto w = Clock::now();
        if (streamFolder) {
            auto written = csvcommands::streamRowOrder(order, *frozen, snapshot, lineEnding,
                                                       *streamFolder, name);
            if (!written) {
                std::fprintf(stderr, "stream failed: %s\n", written.error().c_str());
                std::exit(1);
            }
            std::fprintf(stderr, "stream   %.3f s  %s\n", bench::since(w),
                         written->string().c_str());
        } else if (!csvcommands::editsInPlace(snapshot.totalLength())) {
            std::fprintf(stderr, "over the in-place limit: use --stream\n");
            std::exit(1);
        } else {
            auto text = csvcommands::buildRowOrderText(order, *frozen, snapshot, lineEnding);
            std::fprintf(stderr, "rows     %.3f s  %zu bytes in memory\n", bench::since(w),
                         text ? text->size() : size_t{0});
        }
    };

    t = Clock::now();
    if (command == "sort") {
        auto outcome = csv::CSVAnalysis::sort(*frozen, snapshot,
                                              {{column, csv::CSVColumnSortType::numeric, true}},
                                              true, csv::CSVAnalysis::kSortCommandBudget);
        std::fprintf(stderr, "sort     %.3f s  %zu rows%s\n", bench::since(t), outcome.order.size(),
                     outcome.failure.empty() ? "" : " (failed)");
        outcome.order.insert(outcome.order.begin(), 0);
        finishRows(outcome.order);
    } else if (command == "dedupe" || command == "dedupe-column") {
        const auto outcome = csv::CSVAnalysis::dedupe(
            *frozen, snapshot,
            command == "dedupe" ? std::nullopt : std::optional(std::vector<int64_t>{column}),
            csv::CSVDedupeKeep::first, true);
        std::fprintf(stderr, "dedupe   %.3f s  %zu dropped\n", bench::since(t),
                     outcome.dropRows.size());
        finishRows(csvcommands::keepOrder(frozen->rowCount(), outcome.dropRows));
    } else if (command == "filter") {
        csv::CSVAnalysis::CSVFilterCondition condition;
        condition.scope = csv::CSVAnalysis::CSVFilterScope::columnAt(column);
        condition.query = value;
        condition.match = csv::CSVAnalysis::CSVFilterMatch::equals;
        condition.caseSensitive = true;
        const auto rows = csv::CSVAnalysis::filter(*frozen, snapshot, {condition}, {}, true);
        std::fprintf(stderr, "filter   %.3f s  %zu rows match\n", bench::since(t), rows.size());
    } else if (command == "totab") {
        csv::CSVTransformer::Options options;
        options.outputDelimiter = '\t';
        options.lineEnding = lineEnding;
        if (streamFolder) {
            auto written = csvcommands::rewriteToNewFile(
                frozen, snapshot, options, csvcommands::identityTransform(), *streamFolder, name);
            if (!written) {
                std::fprintf(stderr, "stream failed: %s\n", written.error().c_str());
                return 1;
            }
            std::fprintf(stderr, "stream   %.3f s  %lld rows  %s\n", bench::since(t),
                         static_cast<long long>(written->outcome.transformedRows),
                         written->path.string().c_str());
        } else if (!csvcommands::editsInPlace(snapshot.totalLength())) {
            std::fprintf(stderr, "over the in-place limit: use --stream\n");
            return 1;
        } else {
            auto text = csvcommands::rewriteToBuffer(frozen, snapshot, options,
                                                     csvcommands::identityTransform());
            std::fprintf(stderr, "rows     %.3f s  %zu bytes in memory\n", bench::since(t),
                         text ? text->text.size() : size_t{0});
        }
    } else {
        const auto counts = csv::CSVAnalysis::frequencyCounts(*frozen, snapshot, column, true,
                                                              csvcommands::kFrequencyDistinctCap);
        const std::string text = csvcommands::frequencyReportText(counts);
        std::fprintf(stderr, "counts   %.3f s  %zu values\n", bench::since(t),
                     counts.values.size());
        if (streamFolder) {
            std::ofstream out(std::string(*streamFolder) + "/" + name, std::ios::binary);
            out << text;
        }
    }
    std::fprintf(stderr, "total    %.3f s  peak %ld KB  anonymous at the end %ld KB\n",
                 bench::since(all), peakKB(), anonymousKB());
    return 0;
}
