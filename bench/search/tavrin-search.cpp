// tavrin-search FILE QUERY [--regex] [--case] [--word] [--escapes] [--repeat N] [--async]
// Opens FILE as the editor does (mapped file, piece table, line index),
// runs one search and prints the match count, the flags, the times and
// the processor time of one search (user + system, opening left out).
// --async also times the main-thread entry: how long SearchEngine::search
// takes to return, and how long until its result arrives on the main loop.
// Exits with 3 when part of the file could not be read (it was truncated on
// disk under the snapshot): the count then covers only what was read.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "OnScanPool.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "search/SearchEngine.h"
#include "storage/AppendBuffer.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

#include "BenchSupport.h"
#include "IndexedFile.h"

using namespace tavrin;

namespace {

double seconds(uint64_t fromNanos) {
    return static_cast<double>(platform::uptimeNanoseconds() - fromNanos) / 1e9;
}

// Processor time (user + system) of the whole process so far, in seconds.
double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: tavrin-search FILE QUERY [--regex] [--case] [--word] [--escapes] "
                     "[--repeat N] [--async]\n");
        return 2;
    }
    search::SearchOptions options;
    options.query = argv[2];
    int repeat = 1;
    bool async = false;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--regex")
            options.regex = true;
        else if (flag == "--case")
            options.caseSensitive = true;
        else if (flag == "--word")
            options.wholeWord = true;
        else if (flag == "--escapes")
            options.escapes = true;
        else if (flag == "--async")
            async = true;
        else if (flag == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    const uint64_t openStart = platform::uptimeNanoseconds();
    auto mapped = storage::MMapWrapper::open(argv[1]);
    if (!mapped) {
        std::fprintf(stderr, "%s\n", mapped.error().description().c_str());
        return 1;
    }
    auto original = std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt);
    auto table =
        std::make_shared<storage::PieceTable>(original, std::make_shared<storage::AppendBuffer>());
    // The line index builds in the background and reports to the main loop,
    // which this tool runs until the index is complete.
    auto loop =
        std::make_shared<platform::ManualMainLoop>(std::make_shared<platform::ManualClock>());
    platform::setMainLoop(loop);
    auto index = bench::indexToCompletion(*loop, table);
    if (!index) return 1;
    loop->runPending();
    const double indexSeconds = seconds(openStart);
    const auto reader =
        std::make_shared<storage::DocumentSnapshot>(table->snapshot(), index->snapshot());

    // Each repetition is a fresh run on the same snapshots; the fastest
    // counts (page cache warm, fewest interruptions by other work).
    search::SearchResult result;
    double searchSeconds = 0;
    double firstBatchSeconds = 0;
    std::string runs;
    const double processorBefore = processorSeconds();
    for (int r = 0; r < repeat; ++r) {
        platform::CancellationToken token;
        const uint64_t start = platform::uptimeNanoseconds();
        std::atomic<uint64_t> firstBatch{0};
        result = bench::onScanPool([&] {
            return search::SearchEngine::run(search::SearchEngine::kMatchCap, options, *reader,
                                             token, [&](const search::SearchProgress&) {
                                                 uint64_t none = 0;
                                                 firstBatch.compare_exchange_strong(
                                                     none, platform::uptimeNanoseconds());
                                             });
        });
        const double elapsed = seconds(start);
        char text[32];
        std::snprintf(text, sizeof text, "%s%.3f", runs.empty() ? "" : " ", elapsed);
        runs += text;
        if (r == 0 || elapsed < searchSeconds) {
            searchSeconds = elapsed;
            firstBatchSeconds =
                firstBatch.load() ? static_cast<double>(firstBatch.load() - start) / 1e9 : 0;
        }
    }
    const double processorPerSearch = (processorSeconds() - processorBefore) / repeat;
    if (result.compileError) {
        std::printf("Invalid regex: %s\n", result.compileError->c_str());
        return 1;
    }
    const double gigabytes = static_cast<double>(reader->totalLength()) / 1e9;
    std::printf("matches: %lld (kept %zu)%s%s%s%s%s\n",
                static_cast<long long>(result.totalMatchCount), result.matches.size(),
                result.truncated ? " truncated" : "", result.cancelled ? " cancelled" : "",
                result.timedOut ? " timed-out" : "", result.stale ? " stale" : "",
                result.incomplete ? " incomplete" : "");
    std::printf("flags: regex=%d case=%d word=%d escapes=%d\n", options.regex,
                options.caseSensitive, options.wholeWord, options.escapes);
    std::printf("file: %.3f GB, %lld lines, opened and indexed in %.3f s (line index tier %s)\n",
                gigabytes, static_cast<long long>(reader->lineCount()), indexSeconds,
                index->tierName().c_str());
    if (firstBatchSeconds > 0) std::printf("first batch: %.1f ms\n", firstBatchSeconds * 1e3);
    std::printf("search: %.3f s (%.2f GB/s)", searchSeconds, gigabytes / searchSeconds);
    if (repeat > 1) std::printf(", best of runs %s s", runs.c_str());
    std::printf("\n");
    // Opening and indexing left out: what one search costs the machine.
    std::printf("search processor: %.3f s per search (user + system)\n", processorPerSearch);
    if (async) {
        bool arrived = false;
        const uint64_t start = platform::uptimeNanoseconds();
        search::SearchEngine::search(search::SearchEngine::kMatchCap, options, reader,
                                     std::make_shared<platform::CancellationToken>(), {},
                                     [&](const search::SearchResult&) { arrived = true; });
        const double returned = seconds(start);
        loop->runUntil([&] { return arrived; }, 3600);
        std::printf("async entry: returned in %.1f us, result on the main loop after %.3f s\n",
                    returned * 1e6, seconds(start));
    }
    if (result.incomplete) {
        // The count covers only what could be read: not an answer for the file.
        std::printf("incomplete: %s\n", result.incompleteReason.c_str());
        std::fprintf(stderr, "tavrin-search: %s\n", result.incompleteReason.c_str());
        return 3;
    }
    return 0;
}
