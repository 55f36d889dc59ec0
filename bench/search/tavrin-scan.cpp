// tavrin-scan keep|delete FILE PATTERN OUT [--regex] [--ignore-case]
// tavrin-scan entire FILE PATTERN [--regex] [--ignore-case] [--sequential]
//
// The whole-file scans of the window, run from the command line on the same
// engine code:
//  - keep / delete: Delete Lines Matching (keeping, or deleting, the matching
//    lines) as it runs on a large result: the filter run over the document
//    into a line bitset, the runs of lines to delete counted, and the kept
//    lines streamed to OUT, which the window then opens as a new document;
//  - entire: the filter's "Entire File" scan of the whole file (no slice
//    loaded), with the window's limit on kept previews.
// FILE is opened as the editor opens it (mapped, piece table, line index);
// the index is timed apart. Prints the line count found, the times on
// standard output and the peak resident memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "findui/FilterController.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "search/FilterEngine.h"
#include "search/SearchHandle.h"
#include "storage/AppendBuffer.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "window/EditorWindowController.h"
#include "window/LineRanges.h"

#include "BenchSupport.h"
#include "IndexedFile.h"

using namespace tavrin;

namespace {

double seconds(uint64_t fromNanos) {
    return static_cast<double>(platform::uptimeNanoseconds() - fromNanos) / 1e9;
}

// Processor time of the whole process (every thread of the pool).
double processSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakKilobytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(status);
    return kb;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: tavrin-scan keep|delete FILE PATTERN OUT [--regex] [--ignore-case]\n"
        "       tavrin-scan entire FILE PATTERN [--regex] [--ignore-case] [--sequential]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    if (argc < 4) return usage();
    const std::string mode = argv[1];
    const bool streams = mode == "keep" || mode == "delete";
    if (!streams && mode != "entire") return usage();
    if (streams && argc < 5) return usage();
    const std::string path = argv[2];
    search::FilterCondition condition;
    condition.query = argv[3];
    condition.caseSensitive = true;
    search::FilterEngine::OutOfSliceLimits limits;
    for (int i = streams ? 5 : 4; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--regex")
            condition.regex = true;
        else if (flag == "--ignore-case")
            condition.caseSensitive = false;
        else if (flag == "--sequential")
            limits.split = search::FilterEngine::OutOfSliceLimits::Split::sequential;
        else
            return usage();
    }
    search::FilterOptions options;
    options.conditions = {condition};

    auto loop =
        std::make_shared<platform::ManualMainLoop>(std::make_shared<platform::ManualClock>());
    platform::setMainLoop(loop);

    if (mode == "entire") {
        // The scan reads the file itself; no document is opened.
        platform::CancellationToken token;
        const uint64_t start = platform::uptimeNanoseconds();
        const double processor = processSeconds();
        const auto result = search::FilterEngine::scanOutsideSliceNow(
            options, path, storage::LineEnding::lf, 0, 0,
            findui::FilterController::kOutOfSliceMatchLimit, token, {}, limits);
        const double elapsed = seconds(start);
        if (result.failed || result.cancelled || result.incomplete) {
            std::fprintf(stderr, "tavrin-scan: the scan failed\n");
            return 1;
        }
        std::printf("lines: %lld (previews kept %zu)\n",
                    static_cast<long long>(result.totalMatchCount), result.matches.size());
        std::printf("scan: %.3f s (processor %.3f s)\n", elapsed, processSeconds() - processor);
        std::printf("peak memory: %ld KiB\n", peakKilobytes());
        return 0;
    }

    const uint64_t openStart = platform::uptimeNanoseconds();
    auto mapped = storage::MMapWrapper::open(path);
    if (!mapped) {
        std::fprintf(stderr, "%s\n", mapped.error().description().c_str());
        return 1;
    }
    auto original = std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt);
    auto table =
        std::make_shared<storage::PieceTable>(original, std::make_shared<storage::AppendBuffer>());
    auto index = bench::indexToCompletion(*loop, table);
    if (!index) return 1;
    loop->runPending();
    const double indexSeconds = seconds(openStart);
    auto snapshot =
        std::make_shared<const storage::DocumentSnapshot>(table->snapshot(), index->snapshot());
    const long indexedPeak = peakKilobytes();

    // As the window runs it: the filter on the global queue, its outcome
    // delivered on the main loop.
    const uint64_t start = platform::uptimeNanoseconds();
    const double scanProcessor = processSeconds();
    std::optional<search::FilterOutcome> outcome;
    search::FilterEngine::filterAsync(snapshot, options, 0,
                                      std::make_shared<platform::CancellationToken>(), {},
                                      [&](search::FilterOutcome o) { outcome = std::move(o); });
    loop->runUntil([&] { return outcome.has_value(); }, 3600);
    const double scanSeconds = seconds(start);
    const double scanProcessorSeconds = processSeconds() - scanProcessor;
    const long scannedPeak = peakKilobytes();
    if (!outcome || outcome->compileError || !outcome->projection) {
        std::fprintf(stderr, "tavrin-scan: the filter did not run\n");
        return 1;
    }
    const bool keepMatching = mode == "keep";
    const auto bits = outcome->projection->bitset().snapshot();
    const int64_t n = std::min(snapshot->lineCount(), bits->lineCount());
    const uint64_t runsStart = platform::uptimeNanoseconds();
    const auto deleted = window::deletedLineRuns(
        *bits, keepMatching, n, window::EditorWindowController::kInPlaceRangeLimit + 1);
    const double runsSeconds = seconds(runsStart);
    const uint64_t writeStart = platform::uptimeNanoseconds();
    const double writeProcessor = processSeconds();
    const int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(argv[4]);
        return 1;
    }
    const auto written = window::writeKeptLines(*bits, keepMatching, n, *snapshot, fd);
    if (::close(fd) != 0 || !written) {
        std::fprintf(stderr, "tavrin-scan: writing %s failed\n", argv[4]);
        return 1;
    }
    const double writeSeconds = seconds(writeStart);
    std::printf("lines: %lld kept of %lld (%zu deleted runs%s)\n",
                static_cast<long long>(n - deleted.lineCount), static_cast<long long>(n),
                deleted.runCount,
                deleted.runCount > window::EditorWindowController::kInPlaceRangeLimit
                    ? ", streamed to a new document in the window"
                    : ", deleted in place in the window");
    std::printf("index: %.3f s (not part of the command)\n", indexSeconds);
    std::printf(
        "scan: %.3f s (processor %.3f s), runs: %.3f s, write: %.3f s (processor %.3f s, %llu "
        "bytes)\n",
        scanSeconds, scanProcessorSeconds, runsSeconds, writeSeconds,
        processSeconds() - writeProcessor, static_cast<unsigned long long>(*written));
    std::printf("command: %.3f s\n", seconds(start));
    std::printf("peak memory: %ld KiB (after the index: %ld KiB, after the scan: %ld KiB)\n",
                peakKilobytes(), indexedPeak, scannedPeak);
    return 0;
}
