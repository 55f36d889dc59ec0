// Timed passes over every line of a large log file:
//   severity   classification by the built-in level words
//   regex      classification by three user regular-expression rules
//   timestamp  stamp at the start of the line (scan and convert)
//
// usage: lognav-bench [--threads N] [--mode all|severity|regex|timestamp] [FILE]
// FILE defaults to $TAVRIN_CORPUS_DIR/log-1g.log (or /work/corpus/log-1g.log).
// The file is mapped read-only and split into one line-aligned range per thread.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/LogTimestampSettings.h"

using namespace tavrin::lognav;

namespace {

// Half-open piece of the mapped file. It does not own the bytes, so the mapping must outlive it.
struct Range {
    const uint8_t* begin;
    const uint8_t* end;
};

// Splits [base, base + size) into `parts` ranges that start at line starts.
std::vector<Range> splitByLines(const uint8_t* base, size_t size, unsigned parts) {
    // The ranges are adjacent and together cover the whole input. There can be fewer than parts
    // when long lines use up several shares.
    std::vector<Range> ranges;
    const uint8_t* start = base;
    const uint8_t* end = base + size;
    for (unsigned i = 1; i <= parts && start < end; ++i) {
        // The last part takes the exact end because size / parts rounds down: 10 bytes in 3 parts
        // aim at 3 and 6, and the third runs to 10.
        const uint8_t* cut = i == parts ? end : base + size / parts * i;
        // A long line may have carried the previous range past this target; the search then
        // continues from where that range ended.
        if (cut < start) cut = start;
        if (cut < end) {
            // Moves the cut behind the next line break. With lines of 3, 5 and 3 bytes and 2
            // parts, the target 5 falls inside the second line and moves to 8, giving the ranges
            // 0-8 and 8-11.
            const void* nl = std::memchr(cut, '\n', static_cast<size_t>(end - cut));
            cut = nl ? static_cast<const uint8_t*>(nl) + 1 : end;
        }
        ranges.push_back({start, cut});
        start = cut;
    }
    return ranges;
}

// Calls fn(line, length) for every line of the range (terminator excluded).
template <typename Fn>
uint64_t forEachLine(Range range, Fn&& fn) {
    uint64_t lines = 0;
    const uint8_t* p = range.begin;
    // A final line break does not start another line: "a\nb\n" and "a\nb" both count 2. Empty
    // lines are counted and passed on with length 0.
    while (p < range.end) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(range.end - p));
        const uint8_t* lineEnd = nl ? static_cast<const uint8_t*>(nl) : range.end;
        size_t length = static_cast<size_t>(lineEnd - p);
        // Drops the CR of a CRLF ending, so the callback sees the same text for both styles.
        if (length > 0 && p[length - 1] == '\r') --length;
        fn(p, length);
        ++lines;
        p = lineEnd + 1;
    }
    return lines;
}

struct PassResult {
    uint64_t lines = 0;
    uint64_t hits = 0;  // lines with a severity / a stamp
    double seconds = 0;
};

PassResult runPass(const std::vector<Range>& ranges,
                   const std::function<uint64_t(Range, uint64_t&)>& work) {
    // One slot per range, sized before any thread starts. Each thread writes only its own slots,
    // so no lock is needed, and they are summed after all threads have been joined.
    std::vector<uint64_t> lines(ranges.size()), hits(ranges.size());
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // i is captured by value because the loop changes it while the threads run; everything
        // else is captured by reference and outlives them thanks to the join below.
        threads.emplace_back([&, i] { lines[i] = work(ranges[i], hits[i]); });
    }
    for (auto& thread : threads) thread.join();
    PassResult result;
    // The time runs until the slowest thread has ended and includes starting the threads.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t i = 0; i < ranges.size(); ++i) {
        result.lines += lines[i];
        result.hits += hits[i];
    }
    return result;
}

void report(const char* name, unsigned threads, size_t bytes, const PassResult& r) {
    std::printf("%-10s threads=%u lines=%llu hits=%llu time=%.3f s  %.2f M lines/s  %.2f GB/s\n",
                name, threads, static_cast<unsigned long long>(r.lines),
                static_cast<unsigned long long>(r.hits), r.seconds, r.lines / r.seconds / 1e6,
                bytes / r.seconds / 1e9);
    // Shows each result as soon as its pass is done, even when stdout is a pipe or a file and
    // therefore buffered.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    unsigned threads = 1;
    std::string mode = "all";
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            // atoi yields 0 for text that is not a number; max raises that and negative values to
            // 1.
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else {
            path = arg;
        }
    }
    if (path.empty()) {
        path = tavrin::bench::corpus("log-1g.log");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // An empty file is refused here because mmap fails for a length of 0.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        std::fprintf(stderr, "cannot read %s (run bench/make-corpus)\n", path.c_str());
        return 1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    // All passes use the same ranges, so their times compare the work per line and not a different
    // split.
    const auto ranges = splitByLines(static_cast<const uint8_t*>(mapped), size, threads);
    std::printf("%s: %zu bytes\n", path.c_str(), size);

    // Warm the page cache once so that every pass reads memory, not the disk.
    runPass(ranges, [](Range r, uint64_t& hits) {
        hits = 0;
        // One byte in every 4096 is enough to touch each 4 KiB page. Adding it to hits gives the
        // reads a visible use; the result itself is discarded.
        for (const uint8_t* p = r.begin; p < r.end; p += 4096) hits += *p;
        return uint64_t{0};
    });

    if (mode == "all" || mode == "severity") {
        auto rules = CompiledLogSeverityRules::empty();
        report("severity", threads, size, runPass(ranges, [&](Range r, uint64_t& hits) {
                   hits = 0;
                   return forEachLine(r, [&](const uint8_t* line, size_t length) {
                       // The comparison adds 1 for a line with a severity and 0 otherwise.
                       hits += rules->classify(line, length) != LogSeverity::none;
                   });
               }));
    }
    if (mode == "all" || mode == "regex") {
        // The first pattern matches "timeout", "time out" and "timed out", the second a status
        // from 500 to 599, the third "health" as a whole word.
        LogSeverityRules userRules{{
            {"time(d)? ?out", true, false, LogSeverity::warn, {}},
            {"status=5\\d\\d", true, true, LogSeverity::error, {}},
            {"\\bhealth\\b", true, false, LogSeverity::trace, {}},
        }};
        // Compiled once, outside the timed pass, and shared by all threads as a const object.
        auto rules = std::make_shared<const CompiledLogSeverityRules>(userRules);
        report("regex", threads, size, runPass(ranges, [&](Range r, uint64_t& hits) {
                   hits = 0;
                   return forEachLine(r, [&](const uint8_t* line, size_t length) {
                       hits += rules->classify(line, length) != LogSeverity::none;
                   });
               }));
    }
    if (mode == "all" || mode == "timestamp") {
        const LogTimestampConverter converter(LogTimestampSettings{
            LogTimestampFormat::iso8601, std::string("UTC"), 2026, std::nullopt, std::nullopt});
        double checksum = 0;
        report("timestamp", threads, size, runPass(ranges, [&](Range r, uint64_t& hits) {
                   hits = 0;
                   // Each thread adds up its own stamps and takes the lock once at the end, so
                   // locking does not distort the time per line.
                   double sum = 0;
                   auto lines = forEachLine(r, [&](const uint8_t* line, size_t length) {
                       auto instant =
                           converter.timestamp(line, std::min(length, kTimestampLinePrefixLimit));
                       if (instant) {
                           ++hits;
                           sum += *instant;
                       }
                   });
                   // Being static, the mutex is one object for all threads that run this lambda;
                   // an ordinary local would give each its own and protect nothing.
                   static std::mutex m;
                   std::lock_guard lock(m);
                   checksum += sum;
                   return lines;
               }));
        // Printing the sum makes the converted values count, so the compiler cannot drop the
        // conversion. The threads have been joined by now, so reading it needs no lock.
        std::printf("timestamp checksum %.0f\n", checksum);
    }
    ::munmap(mapped, size);
    ::close(fd);
    return 0;
}
