// Timed filter runs over a large log, side by side with a grep pipeline:
//   filter-bench FILE [--skip-grep]
// 1. "ERROR" alone (the filter bar's run), then "ERROR" and not "health"
//    over every line, against
//    grep -F ERROR FILE | grep -v -c -F health
// 2. a severity gate (warn and above) plus a one-hour time window
// 3. re-evaluation of one edited line in a filtered document
// 4. the main-thread entry: how long FilterEngine::filterAsync takes to
//    return, and how long until its outcome arrives on the main loop

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/FilterEngine.h"
#include "storage/FileOpen.h"

#include "BenchSupport.h"
#include "search/OnScanPool.h"

using namespace tavrin;
using namespace tavrin::search;

namespace {

// Times FilterEngine on one file, with grep pipelines over the same file for comparison.
// FileDocument finds the line starts once at construction and then serves reads straight from the
// descriptor, so indexing stays out of the filter figures. The steps in main build on one another:
// the options and the result bitset of the gated run are reused by the single-line measurements,
// which change that bitset. A main loop is installed only for the last step, where the outcome is
// delivered through it.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The file read with pread (as the storage layer reads large ranges), with
// its line starts found by a parallel scan.
class FileDocument final : public FilterDocument {
public:
    // Splits the file into 64 byte ranges and scans them in parallel. Each task appends only to
    // its own vector in found, so no lock is needed, and joining the vectors in range order gives
    // ascending line starts. A file that cannot be opened ends the process.
    explicit FileDocument(const std::string& path) {
        auto opened = storage::openRegularFile(path);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().description().c_str());
            std::exit(1);
        }
        fd_ = *opened;
        struct stat st {};
        ::fstat(fd_, &st);
        length_ = static_cast<uint64_t>(st.st_size);
        const uint64_t pieces = 64;
        // Rounds up so that 64 steps cover the file: 1,000 bytes give 1063 / 64 = 16, and 64 * 16
        // = 1,024. The last range then starts at 1,008, past the end, and its loop does not run.
        // An empty file gives a step of 0 and no work.
        const uint64_t step = (length_ + pieces - 1) / pieces;
        std::vector<std::vector<uint64_t>> found(pieces);
        platform::concurrentPerform(pieces, [&](size_t p) {
            const uint64_t from = p * step, to = std::min(length_, from + step);
            std::vector<uint8_t> buffer(1 << 20);
            for (uint64_t at = from; at < to;) {
                const auto n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
                const ssize_t got = ::pread(fd_, buffer.data(), n, static_cast<off_t>(at));
                if (got <= 0) break;
                const uint8_t* b = buffer.data();
                // Records the byte after each line feed. A line feed at the very end of a range is
                // recorded by that range, although the line starts in the next one, so no start is
                // lost or found twice.
                for (const uint8_t* q = b;
                     (q = static_cast<const uint8_t*>(memchr(q, '\n', b + got - q))) != nullptr;
                     ++q)
                    found[p].push_back(at + static_cast<uint64_t>(q - b) + 1);
                // Advances by what was really read, so a short read is simply continued.
                at += static_cast<uint64_t>(got);
            }
        });
        // The first line has no line feed before it. It is added unconditionally, so an empty file
        // counts as one line.
        starts_.push_back(0);
        // Drops the start behind a final line feed: "a\nb\n" yields 2 and 4, and 4 equals the
        // length, so the file has two lines and no empty third.
        for (auto& f : found)
            for (const uint64_t s : f)
                if (s < length_) starts_.push_back(s);
    }
    ~FileDocument() override { ::close(fd_); }
    uint64_t version() const override { return 1; }
    uint64_t totalLength() const override { return length_; }
    int64_t lineCount() const override { return static_cast<int64_t>(starts_.size()); }
    // Cuts the range at the end of the file and repeats pread until it is filled, since one call
    // may return less. Returns the bytes delivered, 0 when from lies at or past the end. pread
    // takes its own offset, so parallel readers share no file position.
    size_t read(uint64_t from, std::span<uint8_t> out) const override {
        const uint64_t to = std::min<uint64_t>(from + out.size(), length_);
        uint8_t* destination = out.data();
        size_t done = 0;
        while (from + done < to) {
            const ssize_t got =
                ::pread(fd_, destination + done, to - from - done, static_cast<off_t>(from + done));
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }
    using SnapshotReader::read;
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        // The range is half open: to may equal the line count, and from equal to to gives an empty
        // vector, not nullopt.
        if (from < 0 || to > lineCount() || from > to) return std::nullopt;
        return std::vector<uint64_t>(starts_.begin() + from, starts_.begin() + to);
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return line + 1 < lineCount() ? starts_[static_cast<size_t>(line + 1)] : length_;
    }

private:
    int fd_ = -1;
    uint64_t length_ = 0;
    std::vector<uint64_t> starts_;
};

// The time includes starting the shell and, through pclose, waiting for it to finish. output is
// replaced, without its last line break, and stays empty if the pipe cannot be opened.
double timeCommand(const std::string& command, std::string& output) {
    const double start = now();
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    output.clear();
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return now() - start;
}

FilterCondition textRow(std::string query, bool negate = false) {
    FilterCondition c;
    c.query = std::move(query);
    c.caseSensitive = true;
    c.negate = negate;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    if (argc < 2) {
        std::fprintf(stderr, "usage: filter-bench FILE [--skip-grep]\n");
        return 2;
    }
    const std::string path = argv[1];
    // Recognised only directly after FILE.
    const bool skipGrep = argc > 2 && std::string(argv[2]) == "--skip-grep";
    std::printf("processors: %u\n", platform::activeProcessorCount());

    double t = now();
    const FileDocument document(path);
    std::printf("line index: %lld lines, %.2f GB, %.2f s (not part of the filter figures)\n",
                static_cast<long long>(document.lineCount()),
                static_cast<double>(document.totalLength()) / 1e9, now() - t);

    // 1. One condition, as the window's filter bar runs it.
    // "ERROR" with the bar's defaults (match case off).
    FilterOptions oneCondition;
    oneCondition.conditions = {textRow("ERROR")};
    // Overrides the match-case setting of textRow, which the grep comparison below keeps.
    oneCondition.conditions.front().caseSensitive = false;
    // On the scan pool, where the window runs it.
    const auto single = bench::onScanPool([&] {
        return FilterEngine::filter(document, oneCondition, 0,
                                    std::make_shared<platform::CancellationToken>());
    });
    std::printf("filter \"ERROR\" (any case): %lld lines in %.3f s (%.2f GB/s)\n",
                static_cast<long long>(single.matchingLineCount), single.elapsedSeconds,
                static_cast<double>(document.totalLength()) / 1e9 / single.elapsedSeconds);

    // Two conditions against grep.
    FilterOptions twoConditions;
    // The negated row keeps lines without "health", so together with and_ this selects what the
    // two greps count.
    twoConditions.conditions = {textRow("ERROR"), textRow("health", true)};
    twoConditions.combinator = FilterCombinator::and_;
    // Called directly on the main thread, unlike the run above, which goes through the scan pool.
    const auto outcome = FilterEngine::filter(document, twoConditions, 0,
                                              std::make_shared<platform::CancellationToken>());
    std::printf(
        "filter \"ERROR\" and not \"health\": %lld lines in %.3f s (%.2f GB/s, %.1f M lines/s)\n",
        static_cast<long long>(outcome.matchingLineCount), outcome.elapsedSeconds,
        static_cast<double>(document.totalLength()) / 1e9 / outcome.elapsedSeconds,
        static_cast<double>(document.lineCount()) / 1e6 / outcome.elapsedSeconds);
    if (!skipGrep) {
        std::string count;
        // The locale is set for each grep separately, because an assignment in front of a command
        // applies to that command alone and not to the whole pipeline.
        const double seconds = timeCommand(
            "LC_ALL=C grep -F ERROR '" + path + "' | LC_ALL=C grep -v -c -F health", count);
        std::printf("grep -F ERROR | grep -v -c -F health: %s lines in %.3f s (LC_ALL=C)\n",
                    count.c_str(), seconds);
        const double seconds2 =
            timeCommand("grep -F ERROR '" + path + "' | grep -v -c -F health", count);
        std::printf("grep -F ERROR | grep -v -c -F health: %s lines in %.3f s (default locale)\n",
                    count.c_str(), seconds2);
    }

    // 2. Severity gate plus one hour of time.
    FilterOptions gated;
    FilterCondition hour;
    hour.timeWindow =
        LogTimeWindow{1767229200.0, 1767232800.0, true};  // 2026-01-01 01:00:00Z ..< 02:00:00Z
    // This condition carries just the time window and no query; the severity gate is a separate
    // field of the options.
    gated.conditions = {hour};
    gated.severityGate = LogSeverityRange{LogSeverity::warn, LogSeverity::fatal};
    LogFilterContext context;
    // The optional must hold a value before its fields can be set through the arrow. The fixed
    // format and zone make the window independent of the time zone of the machine.
    context.timestamp = LogTimestampSettings{};
    context.timestamp->format = LogTimestampFormat::iso8601;
    context.timestamp->timeZoneIdentifier = "UTC";
    gated.logContext = context;
    const auto gatedOutcome =
        FilterEngine::filter(document, gated, 0, std::make_shared<platform::CancellationToken>());
    std::printf(
        "gate warn+ and one-hour window: %lld lines in %.3f s (%.1f M lines/s, %.2f GB/s)\n",
        static_cast<long long>(gatedOutcome.matchingLineCount), gatedOutcome.elapsedSeconds,
        static_cast<double>(document.lineCount()) / 1e6 / gatedOutcome.elapsedSeconds,
        static_cast<double>(document.totalLength()) / 1e9 / gatedOutcome.elapsedSeconds);
    // Keeps the gate and the log context and drops the time window, so comparing the two runs
    // shows what the window adds or saves.
    FilterOptions gateOnly = gated;
    gateOnly.conditions.clear();
    const auto gateOnlyOutcome = FilterEngine::filter(
        document, gateOnly, 0, std::make_shared<platform::CancellationToken>());
    std::printf("gate warn+ alone (record scoping on): %lld lines in %.3f s (%.1f M lines/s)\n",
                static_cast<long long>(gateOnlyOutcome.matchingLineCount),
                gateOnlyOutcome.elapsedSeconds,
                static_cast<double>(document.lineCount()) / 1e6 / gateOnlyOutcome.elapsedSeconds);

    // 3. One edited line re-evaluated in the filtered document (the gated
    //    filter: compile once, then seek for the record head and evaluate).
    const auto regexes = FilterEngine::compileRegexes(gated);
    const FilterEngine::CompiledLinePredicate predicate{
        FilterEngine::compile(gated, regexes.regexes), gated, regexes.regexes};
    // A reference into the projection of the gated run, not a copy. The steps below change that
    // result, whose figures have already been printed.
    auto& bits = gatedOutcome.projection->bitset();
    const int iterations = 1000;
    t = now();
    // Walks 1,000 neighbouring lines from the middle, so the file needs about 2,000 lines or more.
    // Compilation happened before the clock started and is not in the mean.
    for (int i = 0; i < iterations; ++i)
        FilterEngine::reevaluateLine(document, predicate, document.lineCount() / 2 + i, bits);
    const double perLine = (now() - t) / iterations;
    std::printf("re-evaluate one edited line: %.1f us (mean of %d, compiled once)\n", perLine * 1e6,
                iterations);
    // Restarts the clock before compiling, so this figure holds the full cost for one line. The
    // line at one third lies before the stretch evaluated above.
    t = now();
    const auto freshRegexes = FilterEngine::compileRegexes(gated);
    const FilterEngine::CompiledLinePredicate fresh{
        FilterEngine::compile(gated, freshRegexes.regexes), gated, freshRegexes.regexes};
    FilterEngine::reevaluateLine(document, fresh, document.lineCount() / 3, bits);
    std::printf("compile + re-evaluate one line: %.1f us\n", (now() - t) * 1e6);
    t = now();
    // Alternates between showing and hiding, so the calls do not all set the same value.
    for (int i = 0; i < 100; ++i) bits.setVisible(document.lineCount() / 2 + i, i % 2 == 0);
    std::printf("bitset setVisible (rank rebuilt): %.1f us\n", (now() - t) / 100 * 1e6);
    t = now();
    // Replaces no lines with one at the middle. The bitset then has one line more than the
    // document, so do not evaluate document lines into it after this point.
    bits.replaceLines(document.lineCount() / 2, 0, 1);
    std::printf("bitset splice after a one-line insert (%lld lines): %.1f us\n",
                static_cast<long long>(bits.lineCount()), (now() - t) * 1e6);

    // 4. The asynchronous entry as the filter bar calls it.
    auto loop =
        std::make_shared<platform::ManualMainLoop>(std::make_shared<platform::ManualClock>());
    // Must be in place before filterAsync is called, since the outcome is delivered through it.
    // The callback runs once runUntil pumps the loop.
    platform::setMainLoop(loop);
    bool arrived = false;
    t = now();
    // The empty deleter makes this pointer borrow the local document without owning it, so main
    // has to wait for the outcome before the document goes out of scope.
    FilterEngine::filterAsync(std::shared_ptr<const FilterDocument>(&document, [](auto*) {}),
                              twoConditions, 0, std::make_shared<platform::CancellationToken>(), {},
                              [&](FilterOutcome) { arrived = true; });
    // Read before the loop is pumped, so it covers only the call itself. The second figure counts
    // from the same t and therefore includes this one.
    const double returned = now() - t;
    loop->runUntil([&] { return arrived; }, 3600);
    std::printf("filterAsync: returned in %.1f us, outcome on the main loop after %.3f s\n",
                returned * 1e6, now() - t);
    platform::setMainLoop(nullptr);
    return 0;
}
