// Time navigation on a large log: Go to Time (the bounded time search), the
// 50 % and byte targets, and the incident windows in seconds around many
// bookmarks, over the same snapshots the window takes. Prints medians and
// 99th percentiles, and the time `grep -n -m1` needs to find the same stamp.
//
// usage: lognav-time-bench [--jumps N] [--events N] [FILE]
// FILE defaults to $TAVRIN_CORPUS_DIR/log-1g.log (or /work/corpus/log-1g.log).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "lognav/GoToTargets.h"
#include "lognav/IncidentNotes.h"
#include "lognav/LogTimeNavigator.h"
#include "lognav/LogTimestampDetection.h"
#include "storage/AppendBuffer.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

using namespace tavrin;
using namespace tavrin::lognav;

namespace {

// Takes the vector by value, so sorting leaves the caller's samples in the order they were
// measured. The rank p * (n - 1) is rounded to the nearest index, with no interpolation: for n =
// 200, p = 0.99 gives 197.01 and picks index 197, while p = 0.5 gives 99.5 and picks index 100,
// the upper of the two middle values. An empty set yields 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Samples come in as seconds and are scaled to milliseconds only for printing.
void report(const char* name, const std::vector<double>& seconds) {
    std::printf("%-28s n=%-6zu median %9.3f ms   p99 %9.3f ms\n", name, seconds.size(),
                percentile(seconds, 0.5) * 1e3, percentile(seconds, 0.99) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    int jumps = 200;
    int events = 1000;
    std::string path = bench::corpus("log-1g.log");
    for (int i = 1; i < argc; ++i) {
        // The increment consumes the value too, so the next turn of the loop does not take it for
        // the path.
        if (!std::strcmp(argv[i], "--jumps") && i + 1 < argc)
            jumps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--events") && i + 1 < argc)
            events = std::atoi(argv[++i]);
        else
            path = argv[i];
    }
    auto mapped = storage::MMapWrapper::open(path);
    if (!mapped) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    auto original =
        std::make_shared<storage::OriginalBuffer>(*mapped, storage::DetectedEncoding::utf8);
    // The table is never edited here, and the scan below relies on that: it uses offsets in the
    // mapping as document offsets.
    storage::PieceTable table(original, std::make_shared<storage::AppendBuffer>());
    const auto pieces = table.snapshot();
    const uint64_t length = pieces.totalLength;

    // The line index, as a complete index would hold it.
    auto start = bench::SteadyClock::now();
    std::vector<uint64_t> starts{0};
    {
        const auto* base = (*mapped)->base;
        for (uint64_t at = 0; at < length;) {
            const void* nl = std::memchr(base + at, '\n', static_cast<size_t>(length - at));
            if (!nl) break;
            at = static_cast<uint64_t>(static_cast<const uint8_t*>(nl) - base) + 1;
            // A newline that ends the file opens no further line: "a\nb\n" gives starts 0 and 2,
            // and the 4 after the last newline is dropped because it equals the length.
            if (at < length) starts.push_back(at);
        }
    }
    storage::LineIndexSnapshot lines;
    // The count has to be read before the next statement moves the vector away.
    lines.baseCount = static_cast<int64_t>(starts.size());
    lines.storage = std::make_shared<storage::InMemoryLineOffsets>(std::move(starts));
    lines.isComplete = true;
    lines.baseBufferLength = length;
    lines.baseBytesScanned = length;
    lines.epochBox = std::make_shared<storage::LineIndexEpochBox>();
    std::printf("%s: %.2f GiB, %lld lines (indexed in %.1f s)\n", path.c_str(),
                static_cast<double>(length) / (1 << 30), static_cast<long long>(lines.baseCount),
                bench::since(start));

    LogSnapshotLineSource source{lines, pieces};
    // Detection reads the first lines as the document does.
    std::vector<std::string> sample;
    for (int64_t i = 0; i < 200 && i < lines.baseCount; ++i) {
        auto prefix = source.prefix(i, 128);
        if (prefix) sample.emplace_back(prefix->bytes.begin(), prefix->bytes.end());
    }
    LogTimestampSettings settings;
    settings.timeZoneIdentifier = "UTC";
    // When nothing is detected the settings keep their default format, and the check on the first
    // and last stamps below decides whether the run can go on.
    if (auto detected = detectTimestampFormat(std::span<const std::string>(sample)))
        settings.format = detected->format;
    const LogTimestampConverter converter(settings);
    const auto first = LogTimeNavigator::scanLineTimestamp(source, converter, 0, 64);
    const auto lastProbe = LogTimeNavigator::probeRecord(source, converter, lines.baseCount - 1);
    // Both ends are needed, because the jump targets are drawn between them.
    if (!first || !lastProbe || !lastProbe->date) {
        std::fprintf(stderr, "no timestamps found\n");
        return 1;
    }
    const LogInstant t0 = first->date, t1 = *lastProbe->date;

    // The fixed seed repeats the same targets from run to run on the same file and build, so
    // timings can be compared.
    std::mt19937_64 random(1);
    std::vector<double> timeJumps, percentJumps, byteJumps;
    int64_t maxProbes = 0;
    for (int i = 0; i < jumps; ++i) {
        // The factor lies in [0, 1), so targets run from the first stamp towards the last: a
        // factor of 0.25 lands a quarter of the way through the log's time span, not its bytes.
        const LogInstant target =
            t0 + (t1 - t0) * std::uniform_real_distribution<double>(0, 1)(random);
        start = bench::SteadyClock::now();
        auto result = LogTimeNavigator::firstLineAtOrAfter(source, converter, target);
        timeJumps.push_back(bench::since(start));
        // Updated after the clock is read, so the bookkeeping stays out of the sample.
        if (result) maxProbes = std::max(maxProbes, result->probes);

        start = bench::SteadyClock::now();
        auto percent = planPercentTarget(50, pieces, lines);
        percentJumps.push_back(bench::since(start));
        // Drawn before the clock starts. The remainder keeps the offset in 0 to length - 1, and
        // length cannot be zero here because a timestamp was found.
        const uint64_t byte = random() % length;
        start = bench::SteadyClock::now();
        auto plan = planByteTarget(byte, pieces, lines);
        byteJumps.push_back(bench::since(start));
        if (!percent || !plan) return 1;
    }
    report("go to time", timeJumps);
    std::printf("%-28s %lld\n", "most search steps", static_cast<long long>(maxProbes));
    report("go to 50%", percentJumps);
    report("go to a byte", byteJumps);

    // grep for the stamp of the middle line, for scale.
    if (auto middle = source.prefix(lines.baseCount / 2, 19)) {
        const std::string stamp(middle->bytes.begin(), middle->bytes.end());
        // This search is not timed; it only supplies the line number printed beside grep's time.
        auto result =
            LogTimeNavigator::firstLineAtOrAfter(source, converter, *converter.timestamp(stamp));
        // With -F the stamp is matched literally, and -m1 stops at the first hit, so grep reads
        // only as far as that line needs. The time measured includes starting the shell.
        const std::string command = "grep -n -m1 -F '" + stamp + "' '" + path + "' > /dev/null";
        start = bench::SteadyClock::now();
        const int status = std::system(command.c_str());
        const double grepSeconds = bench::since(start);
        std::printf("%-28s %.3f s (stamp %s at line %lld; exit %d)\n", "grep -n -m1, same stamp",
                    grepSeconds, stamp.c_str(),
                    static_cast<long long>(result ? result->line + 1 : -1), status);
    }

    // Incident windows of 60 s either side of evenly spread bookmarks.
    std::vector<int64_t> eventLines;
    for (int i = 0; i < events; ++i) eventLines.push_back(lines.baseCount / (events + 1) * (i + 1));
    start = bench::SteadyClock::now();
    auto windows = IncidentNotes::timeWindows(eventLines, source, converter, 60, 60);
    const double windowSeconds = bench::since(start);
    std::printf("%-28s %.3f s for %d events (%zu windows)\n", "incident windows (seconds)",
                windowSeconds, events, windows.size());
    // Read while the mapping is still open, so resident pages of the log count towards the figure
    // along with the heap.
    std::printf("%s\n", bench::procStatus("VmRSS:").c_str());
    return 0;
}
