// Timed measurements of the text storage and the line index on the corpus:
//   storage_index_bench [--log FILE] [--doc FILE] [--skip-wc] [--skip-limit] [--rounds N]
//                       [--index-only | --table-only]
// The index build is set beside `wc -l` and beside the limit of this machine:
// a pread newline count on every processor; the scratch file of a
// disk-backed index is measured too.
// FILE defaults: $TAVRIN_CORPUS_DIR (or /work/corpus)/log-4g.log and log-1g.log.
// Every figure is printed; run on a quiet machine with the page cache warm.

#include <emmintrin.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "storage/DiskBackedLineOffsets.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/PieceTable.h"

#include "BenchSupport.h"

using namespace tavrin;
using namespace tavrin::storage;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::corpus;
using bench::procStatus;
using bench::since;

namespace {

// Each call maps the file anew and pairs it with an empty append buffer, so inserts into one table
// never show in another; benchSnapshots relies on this when it compares an edited table with a
// fresh one. A file that cannot be mapped ends the process, so callers need no null check.
std::shared_ptr<PieceTable> openTable(const std::string& path) {
    auto mapped = MMapWrapper::open(path);
    if (!mapped) {
        fmt::print(stderr, "{}\n", mapped.error().description());
        std::exit(1);
    }
    return std::make_shared<PieceTable>(std::make_shared<OriginalBuffer>(*mapped, std::nullopt),
                                        std::make_shared<AppendBuffer>());
}

// Reads the whole file once so that both contenders start from a warm cache.
void warm(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    std::vector<char> buffer(1 << 20);
    while (std::fread(buffer.data(), 1, buffer.size(), f) > 0) {
    }
    std::fclose(f);
}

// Processor time of the whole process so far (every thread), or of its
// children that ended and were waited for.
double cpuSeconds(int who = RUSAGE_SELF) {
    // The figure is a running total, so callers take one reading before and one after the work and
    // subtract.
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    // System time is included, so the copying that pread does in the kernel counts as well as the
    // code's own work.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Newlines in a buffer: SSE2 compares, summed per byte lane and folded with
// psadbw every 255 blocks.
uint64_t countNewlines(const uint8_t* data, size_t size) {
    const __m128i newline = _mm_set1_epi8('\n');
    uint64_t total = 0;
    size_t i = 0;
    while (i + 16 <= size) {
        __m128i lanes = _mm_setzero_si128();
        // A byte lane grows by at most 1 per block, so 255 blocks are the most it can hold before
        // it would wrap to 0. A 1 MiB buffer has 65,536 blocks: 257 rounds of 255 and a last round
        // of one.
        const size_t blocks = std::min<size_t>(255, (size - i) / 16);
        for (size_t b = 0; b < blocks; ++b, i += 16) {
            // The unaligned load is needed because the caller's buffer carries no promise of
            // 16-byte alignment.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            // A matching byte compares to 0xFF, which is -1, so subtracting the mask adds 1 to
            // that lane; other lanes subtract 0.
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
        }
        // Against zero, psadbw adds up each half of the register: two 64-bit sums of eight lanes,
        // each at most 8 * 255 = 2040. The low and the high half are then added to the total.
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    // Takes the last 0 to 15 bytes, which do not fill a block; a buffer under 16 bytes is counted
    // here alone.
    for (; i < size; ++i) total += data[i] == '\n';
    return total;
}

// The limit a line index could reach on this machine: `threads` threads
// reading 1 MiB chunks with pread into private buffers and counting
// newlines. Returns the seconds taken and the count.
double timePreadCount(const std::string& path, unsigned threads, uint64_t& newlines) {
    // The clock starts before the open and stops after the join, so creating the threads is part
    // of the time.
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const uint64_t size = fs::file_size(path);
    constexpr uint64_t kChunk = 1 << 20;
    // The shared cursor hands out the chunks: fetch_add gives each offset to exactly one thread,
    // with no lock and no fixed split, so a faster thread simply takes more of them.
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> count{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<uint8_t> buffer(kChunk);
            uint64_t mine = 0;
            for (;;) {
                const uint64_t at = next.fetch_add(kChunk);
                // For a file of 2.5 MiB, offsets 0, 1 and 2 MiB are read, the last giving a short
                // read of half a MiB; whoever draws 3 MiB or more stops.
                if (at >= size) break;
                const ssize_t got = ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(at));
                if (got <= 0) break;
                mine += countNewlines(buffer.data(), static_cast<size_t>(got));
            }
            // Each thread adds its own sum once, at its end, so the threads do not contend for the
            // counter while they read.
            count += mine;
        });
    }
    // The workers hold references to the locals here and read through `fd`, so all must have ended
    // before the descriptor is closed and the count is read.
    for (auto& w : workers) w.join();
    ::close(fd);
    newlines = count.load();
    return since(start);
}

// `wc -l` of the file; `cpu` gets its processor time.
double timeWcL(const std::string& path, std::string& output, double& cpu) {
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    // With the file on standard input, wc prints the number without a file name, so the output can
    // be shown as it is.
    std::string command = "wc -l < '" + path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) output = line;
    // pclose waits for the shell to end. Only then does its time enter RUSAGE_CHILDREN, so the
    // second processor reading must come after this line.
    if (pipe) ::pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    const double seconds = since(start);
    cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    return seconds;
}

// The median of `values` (the mean of the middle two for an even count).
double median(std::vector<double> values) {
    // An empty list is possible: the wc ratios leave out rounds in which no processor time was
    // measured.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // For 10, 1, 3, 2 the sorted middle values are 2 and 3, which gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round opens a new table and builds a new index, so no round profits from the line starts of
// an earlier one. The contenders run one after the other, wc first, then the index, then the pread
// count, each with its own clock.
void benchIndex(const std::string& path, bool runWc, bool runLimit, int rounds) {
    warm(path);
    const uint64_t size = fs::file_size(path);
    const double gib = static_cast<double>(size) / static_cast<double>(uint64_t{1} << 30);
    fmt::print("== line index build: {} ({} bytes), {} processors\n", path, size,
               platform::activeProcessorCount());
    // Per round: the index's time and processor time, the pread count's and
    // wc -l's; the ratios are taken per round (the three met the same load).
    std::vector<double> indexTimes, indexCpus, limitTimes, limitCpus, wcTimes, wcCpus;
    std::vector<double> limitSpeedRatios, wcCpuRatios;
    for (int round = 0; round < rounds; ++round) {
        std::string wcOut;
        double wcCpu = 0;
        double wc = runWc ? timeWcL(path, wcOut, wcCpu) : 0;

        // Both readings start before the table is opened, so the index's figures include mapping
        // the file, as wc's include starting its process.
        const double cpuBefore = cpuSeconds();
        auto start = Clock::now();
        auto table = openTable(path);
        const double opened = since(start);
        // BENCH_TIER1 counts as set whatever its value, even an empty one, and forces the
        // in-memory offsets; without it make() picks the storage.
        auto index =
            std::getenv("BENCH_TIER1")
                ? InMemoryLineIndex::makeWithStorage(table, std::make_shared<InMemoryLineOffsets>(),
                                                     InMemoryLineIndex::kTierInMemory)
                : InMemoryLineIndex::make(table);
        const double made = since(start);
        std::optional<std::string> failure;
        index->startBuild([&](const LineIndexSnapshot& s) {
            if (s.buildFailure) failure = s.buildFailure;
        });
        // Taken before the loop below has run, so it shows how long the caller is held up until
        // startBuild returns.
        const double firstStep = since(start);
        const int64_t firstCount = index->snapshot().baseCount;
        // mainLoop() gives the general interface, but runUntil needs the manual loop, so main must
        // have installed one before this function is called.
        auto* loop = dynamic_cast<platform::ManualMainLoop*>(&platform::mainLoop());
        loop->runUntil([&] { return index->isComplete() || failure; }, 600);
        // Read before runPending, so that tasks left on the loop do not count towards the build.
        const double total = since(start);
        const double cpu = cpuSeconds() - cpuBefore;
        loop->runPending();
        if (failure) {
            fmt::print(stderr, "the line index stopped: {}\n", *failure);
            std::exit(1);
        }
        auto s = index->snapshot();
        // Only disk-backed offsets have a scratch file; with other storage the cast gives null and
        // nothing is printed.
        if (auto disk = std::dynamic_pointer_cast<DiskBackedLineOffsets>(s.storage)) {
            struct stat st {};
            ::stat(disk->scratchURL().c_str(), &st);
            // st_blocks counts units of 512 bytes whatever the file system's block size, hence the
            // factor. The allocated size can differ from the file's length, so both are shown.
            fmt::print(
                "round {}: scratch file {} bytes ({} allocated) for {} lines: {:.1f} bytes per "
                "line\n",
                round + 1, st.st_size, static_cast<uint64_t>(st.st_blocks) * 512, s.lineCount(),
                static_cast<double>(st.st_size) / static_cast<double>(s.lineCount()));
        }
        // The three parts add up to the first figure, since each is the difference between
        // neighbouring readings of one clock.
        fmt::print(
            "round {}: open to first {} line starts: {:.3f} ms (mapping {:.3f} ms, index and tier "
            "{:.3f} ms, "
            "first step {:.3f} ms)\n",
            round + 1, firstCount, firstStep * 1e3, opened * 1e3, (made - opened) * 1e3,
            (firstStep - made) * 1e3);
        // Speed is in decimal GB but processor time is per GiB: 4 GiB indexed in 2 s with 8 s of
        // processor time prints 2.15 GB/s and 2.00 s per GiB.
        fmt::print(
            "round {}: index {:.3f} s = {:.2f} GB/s ({:.2f} s of processor time, {:.2f} s per "
            "GiB), {} lines, tier \"{}\", {} steps\n",
            round + 1, total, static_cast<double>(size) / total / 1e9, cpu, cpu / gib,
            s.lineCount(), index->tierName(), index->chunksProcessed());
        indexTimes.push_back(total);
        indexCpus.push_back(cpu);
        if (runWc) {
            fmt::print(
                "round {}: wc -l {:.3f} s = {:.2f} GB/s ({:.2f} s of processor time, {:.2f} s per "
                "GiB; {} newlines); index/wc speed ratio {:.2f}, processor time index/wc {:.2f}\n",
                round + 1, wc, static_cast<double>(size) / wc / 1e9, wcCpu, wcCpu / gib, wcOut,
                wc / total, wcCpu > 0 ? cpu / wcCpu : 0);
            wcTimes.push_back(wc);
            wcCpus.push_back(wcCpu);
            // A reading of 0 would make the ratio infinite and spoil the median, so such a round
            // is left out.
            if (wcCpu > 0) wcCpuRatios.push_back(cpu / wcCpu);
        }
        if (runLimit) {
            const unsigned threads = platform::activeProcessorCount();
            uint64_t newlines = 0;
            const double limitCpuBefore = cpuSeconds();
            const double limit = timePreadCount(path, threads, newlines);
            const double limitCpu = cpuSeconds() - limitCpuBefore;
            fmt::print(
                "round {}: {}-thread pread newline count {:.3f} s = {:.2f} GB/s ({:.2f} s of "
                "processor time; {} newlines); index takes {:.2f}x the limit (speed {:.2f}x)\n",
                round + 1, threads, limit, static_cast<double>(size) / limit / 1e9, limitCpu,
                newlines, total / limit, limit / total);
            limitTimes.push_back(limit);
            limitCpus.push_back(limitCpu);
            // The speed is the inverse of the time ratio: a limit of 0.5 s against an index of 2 s
            // is 0.25x the speed, or 4x the time.
            limitSpeedRatios.push_back(limit / total);
        }
        // This round's table and index are still alive here, so their memory is part of these
        // figures.
        fmt::print("round {}: after indexing: {} | {} | {} | {}\n", round + 1, procStatus("VmRSS"),
                   procStatus("RssAnon"), procStatus("RssFile"), procStatus("RssShmem"));
    }
    fmt::print("median of {} rounds: index {:.3f} s ({:.2f} s of processor time)", rounds,
               median(indexTimes), median(indexCpus));
    if (runLimit) {
        // This is the median of the per-round ratios, not the ratio of the medians. Limits of 1
        // and 4 s against index times of 2 and 4 s give 0.5 and 1, so 0.75, where the medians
        // would give 2.5 / 3 = 0.83.
        fmt::print("; pread count {:.3f} s ({:.2f} s); index speed / pread count {:.2f}x",
                   median(limitTimes), median(limitCpus), median(limitSpeedRatios));
    }
    if (runWc) {
        fmt::print("; wc -l {:.3f} s ({:.2f} s); processor time index / wc -l {:.2f}x",
                   median(wcTimes), median(wcCpus), median(wcCpuRatios));
    }
    fmt::print("\n");
}

// Edits one table heavily, timing snapshots on the way, then reads it and an unedited table of the
// same file with the same pattern, so that the difference shows what many pieces cost.
void benchSnapshots(const std::string& path) {
    fmt::print("== piece table over {}\n", path);
    auto table = openTable(path);
    const uint64_t length = table->totalLength();
    // The fixed seed repeats the same insert positions on every run over the same file, which
    // keeps runs comparable.
    std::mt19937_64 rng(1);
    // 1,000,000 random single-byte inserts.
    auto start = Clock::now();
    for (int i = 0; i < 1'000'000; ++i) {
        // The length is read again each time because every insert adds a byte; the + 1 lets the
        // position be the very end.
        const uint64_t at = rng() % (table->totalLength() + 1);
        table->insert("x", at);
        // This is the 50,000th insert. One that falls inside a piece leaves three in its place,
        // adding two, so about 100,000 pieces exist by now.
        if (i == 49'999) {
            // 100,000 pieces: snapshot cost.
            constexpr int kSnapshots = 1'000'000;
            auto t = Clock::now();
            uint64_t sink = 0;
            // Using each snapshot's version, and printing a value made from the sum, keeps the
            // compiler from dropping the loop as unused work.
            for (int k = 0; k < kSnapshots; ++k) sink += table->snapshot().version;
            double per = since(t) / kSnapshots;
            fmt::print("snapshot of {} pieces: {:.1f} ns (checksum {})\n", table->pieceCount(),
                       per * 1e9, sink % 7);
        }
    }
    const double inserts = since(start);
    // The seconds are passed twice on purpose: for a million inserts, the total in seconds equals
    // the microseconds per insert.
    fmt::print(
        "1,000,000 random single-byte inserts into {} bytes: {:.3f} s ({:.2f} us each), {} "
        "pieces\n",
        length, inserts, inserts, table->pieceCount());

    // Reading 1 MiB through a snapshot: untouched original region, and a
    // region cut into many pieces by the inserts.
    auto fresh = openTable(path);
    for (auto* t : {fresh.get(), table.get()}) {
        auto s = t->snapshot();
        constexpr uint64_t kMiB = 1 << 20;
        std::vector<uint8_t> buffer(kMiB);
        const int reads = 2000;
        uint64_t total = 0;
        // A first pass faults the mapped pages in; the measured passes follow.
        for (int k = 0; k < reads; ++k) {
            // Steps of 7 MiB spread the reads over the document, and the modulus keeps the whole
            // MiB inside it, which requires a document longer than 1 MiB. With 1 GiB the modulus
            // is 1023 MiB: read 146 starts at 1022 MiB and read 147 wraps to 6 MiB.
            const uint64_t at = (static_cast<uint64_t>(k) * 7 * kMiB) % (s.totalLength - kMiB);
            total += s.copyBytes({at, at + kMiB}, buffer.data());
        }
        auto r = Clock::now();
        for (int k = 0; k < reads; ++k) {
            const uint64_t at = (static_cast<uint64_t>(k) * 7 * kMiB) % (s.totalLength - kMiB);
            total += s.copyBytes({at, at + kMiB}, buffer.data());
        }
        const double copyTime = since(r);
        r = Clock::now();
        for (int k = 0; k < reads; ++k) {
            const uint64_t at = (static_cast<uint64_t>(k) * 7 * kMiB) % (s.totalLength - kMiB);
            // The same ranges again, but bytes() returns its own result for each read, where
            // copyBytes fills the one buffer reused throughout.
            total += s.bytes({at, at + kMiB}).size();
        }
        const double bytesTime = since(r);
        fmt::print(
            "read 1 MiB through a snapshot of {} pieces: copyBytes {:.1f} us ({:.2f} GB/s), "
            "bytes() {:.1f} us "
            "({:.2f} GB/s)\n",
            s.pieceCount(), copyTime / reads * 1e6, reads * double(kMiB) / copyTime / 1e9,
            bytesTime / reads * 1e6, reads * double(kMiB) / bytesTime / 1e9);
        (void)total;
    }
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    std::string log = corpus("log-4g.log");
    std::string doc = corpus("log-1g.log");
    bool runWc = true;
    bool runLimit = true;
    bool onlyIndex = false, onlyTable = false;
    // A --rounds value below 1, or one that is not a number and so reads as 0, is raised to 1, so
    // the medians have at least one round behind them.
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but comes last fails this test and is passed over, as
        // unknown options are.
        if (a == "--log" && i + 1 < argc)
            log = argv[++i];
        else if (a == "--doc" && i + 1 < argc)
            doc = argv[++i];
        else if (a == "--skip-wc")
            runWc = false;
        else if (a == "--skip-limit")
            runLimit = false;
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--index-only")
            onlyIndex = true;
        else if (a == "--table-only")
            onlyTable = true;
    }
    auto clock = std::make_shared<platform::ManualClock>();
    // Must come before benchIndex, which casts the installed loop to this type and runs it by hand
    // to receive the index's reports.
    platform::setMainLoop(std::make_shared<platform::ManualMainLoop>(clock));
    // The pools are made before the timed rounds, so that round 1 does not
    // time the creation of their threads.
    platform::globalQueue();
    platform::scanQueue();
    // Each "only" flag switches off the other benchmark, so giving both measures nothing.
    if (!onlyTable) benchIndex(log, runWc, runLimit, rounds);
    if (!onlyIndex) benchSnapshots(doc);
    return 0;
}
