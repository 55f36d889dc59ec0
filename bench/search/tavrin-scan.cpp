// tavrin-scan keep|delete FILE PATTERN OUT [--regex] [--ignore-case]
// tavrin-scan entire FILE PATTERN [--regex] [--ignore-case] [--sequential]
//
// The whole-file scans of the window, run from the command line on the same
// engine code:
//  - keep / delete: Delete Lines Matching (keeping, or deleting, the matching
//    lines) as the window runs it: a counting pass decides every line and
//    counts the runs of deleted lines, keeping them (up to the window's
//    limit); when they are more than the window deletes in place, the
//    stream (after the user's answer) writes the bytes between them to OUT
//    (or, when there were too many to keep, decides every line again and
//    writes the kept ones as it goes); otherwise nothing is written: the
//    window deletes the runs in place. The command's time is what the user
//    waits for from the command to the kept lines on disk: the counting
//    pass (before the offer) and the stream (after the answer), the answer
//    itself left out; each pass is also timed apart;
//  - entire: the filter's "Entire File" scan of the whole file (no slice
//    loaded), with the window's limit on kept previews.
// FILE is opened as the editor opens it (mapped, piece table); the commands
// need no line index. Prints the lines found, the times on standard output
// and the peak resident memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OnScanPool.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "search/FilterEngine.h"
#include "search/KeptLinesScan.h"
#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

#include "BenchSupport.h"

using namespace tavrin;

namespace {

// The window's limits: runs of lines it deletes in place (more are streamed
// to a new document), and hits of the Entire File scan it keeps previews of.
constexpr size_t kInPlaceRuns = 1'000;
constexpr int64_t kKeptPreviews = 10'000;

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

// Delete Lines Matching in one pass over the document, as the window runs it.
int onePass(const std::string& path, const search::FilterOptions& options, bool keepMatching,
            const char* out) {
    auto mapped = storage::MMapWrapper::open(path);
    if (!mapped) {
        std::fprintf(stderr, "%s\n", mapped.error().description().c_str());
        return 1;
    }
    auto original = std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt);
    auto table =
        std::make_shared<storage::PieceTable>(original, std::make_shared<storage::AppendBuffer>());
    const storage::DocumentSnapshot snapshot(table->snapshot());
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(out);
        return 1;
    }
    platform::CancellationToken token;
    const auto failed = [](const search::KeptLinesOutcome& outcome) {
        std::fprintf(stderr, "tavrin-scan: the command failed (%s)\n",
                     outcome.compileError ? outcome.compileError->c_str()
                     : outcome.error != 0 ? std::strerror(outcome.error)
                                          : "cancelled or not decidable line by line");
        return 1;
    };
    uint64_t start = platform::uptimeNanoseconds();
    double processor = processSeconds();
    const auto counted = search::FilterEngine::writeKeptLines(
        snapshot, options, '\n', keepMatching, -1, token,
        {.writeAfterRuns = search::KeptLinesLimits::kNeverWrite,
         .keepRuns = kInPlaceRuns + 1,
         .recordRuns = search::KeptLinesLimits::kRecordedRuns});
    if (!counted.succeeded()) return failed(counted);
    const double counting = seconds(start);
    std::printf("lines: %lld kept of %lld, %lld matching, %zu deleted runs\n",
                static_cast<long long>(counted.lineCount - counted.deletedLineCount),
                static_cast<long long>(counted.lineCount),
                static_cast<long long>(counted.matchingLineCount), counted.deletedRunCount);
    std::printf("counting pass: %.3f s (processor %.3f s)\n", counting,
                processSeconds() - processor);
    if (counted.deletedRunCount <= kInPlaceRuns) {
        std::printf("deleted in place in the window: nothing written\n");
        std::printf("command: %.3f s (the counting pass; the in-place deletion not run)\n",
                    counting);
        std::printf("peak memory: %ld KiB\n", peakKilobytes());
        return ::close(fd) == 0 ? 0 : 1;
    }
    start = platform::uptimeNanoseconds();
    processor = processSeconds();
    const auto outcome = search::FilterEngine::writeKeptLines(
        snapshot, options, '\n', keepMatching, fd, token, {.decided = counted.decisions});
    if (::close(fd) != 0 || !outcome.succeeded()) return failed(outcome);
    const double elapsed = seconds(start);
    std::printf("stream: %.3f s (processor %.3f s, %llu bytes written)\n", elapsed,
                processSeconds() - processor,
                static_cast<unsigned long long>(outcome.bytesWritten));
    std::printf("command: %.3f s (counting pass + stream, the offer's answer left out)\n",
                counting + elapsed);
    std::printf("peak memory: %ld KiB\n", peakKilobytes());
    return 0;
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
        else if (flag == "--sequential" && !streams)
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
        const auto result = bench::onScanPool([&] {
            return search::FilterEngine::scanOutsideSliceNow(
                options, path, storage::LineEnding::lf, 0, 0, kKeptPreviews, token, {}, limits);
        });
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

    return bench::onScanPool([&] { return onePass(path, options, mode == "keep", argv[4]); });
}
