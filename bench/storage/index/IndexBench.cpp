// Timed measurements of the text storage and the line index on the corpus:
//   storage_index_bench [--log FILE] [--doc FILE] [--skip-wc]
// FILE defaults: $TAVRIN_CORPUS_DIR (or /work/corpus)/log-4g.log and log-1g.log.
// Every figure is printed; run on a quiet machine with the page cache warm.

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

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

double timeWcL(const std::string& path, std::string& output) {
    auto start = Clock::now();
    std::string command = "wc -l < '" + path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) output = line;
    if (pipe) ::pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return since(start);
}

void benchIndex(const std::string& path, bool runWc) {
    warm(path);
    const uint64_t size = fs::file_size(path);
    fmt::print("== line index build: {} ({} bytes), {} processors\n", path, size,
               platform::activeProcessorCount());
    for (int round = 0; round < 2; ++round) {
        std::string wcOut;
        double wc = runWc ? timeWcL(path, wcOut) : 0;

        auto start = Clock::now();
        auto table = openTable(path);
        const double opened = since(start);
        auto index =
            std::getenv("BENCH_TIER1")
                ? InMemoryLineIndex::makeWithStorage(table, std::make_shared<InMemoryLineOffsets>(),
                                                     InMemoryLineIndex::kTierInMemory)
                : InMemoryLineIndex::make(table);
        const double made = since(start);
        bool complete = false;
        std::mutex m;
        std::condition_variable cv;
        index->startBuild([&](const LineIndexSnapshot& s) {
            if (s.isComplete) {
                std::lock_guard lock(m);
                complete = true;
                cv.notify_all();
            }
        });
        const double firstStep = since(start);
        const int64_t firstCount = index->snapshot().baseCount;
        auto* loop = dynamic_cast<platform::ManualMainLoop*>(&platform::mainLoop());
        loop->runUntil([&] { return index->isComplete(); }, 600);
        const double total = since(start);
        loop->runPending();
        auto s = index->snapshot();
        fmt::print(
            "round {}: open to first {} line starts: {:.3f} ms (mapping {:.3f} ms, index and tier "
            "{:.3f} ms, "
            "first step {:.3f} ms)\n",
            round + 1, firstCount, firstStep * 1e3, opened * 1e3, (made - opened) * 1e3,
            (firstStep - made) * 1e3);
        fmt::print("round {}: index {:.3f} s = {:.2f} GB/s, {} lines, tier \"{}\", {} steps\n",
                   round + 1, total, static_cast<double>(size) / total / 1e9, s.lineCount(),
                   index->tierName(), index->chunksProcessed());
        if (runWc) {
            fmt::print(
                "round {}: wc -l {:.3f} s = {:.2f} GB/s ({} newlines); index/wc speed ratio "
                "{:.2f}\n",
                round + 1, wc, static_cast<double>(size) / wc / 1e9, wcOut, wc / total);
        }
        fmt::print("round {}: after indexing: {} | {} | {} | {}\n", round + 1, procStatus("VmRSS"),
                   procStatus("RssAnon"), procStatus("RssFile"), procStatus("RssShmem"));
    }
}

void benchSnapshots(const std::string& path) {
    fmt::print("== piece table over {}\n", path);
    auto table = openTable(path);
    const uint64_t length = table->totalLength();
    std::mt19937_64 rng(1);
    // 1,000,000 random single-byte inserts.
    auto start = Clock::now();
    for (int i = 0; i < 1'000'000; ++i) {
        const uint64_t at = rng() % (table->totalLength() + 1);
        table->insert("x", at);
        if (i == 49'999) {
            // 100,000 pieces: snapshot cost.
            constexpr int kSnapshots = 1'000'000;
            auto t = Clock::now();
            uint64_t sink = 0;
            for (int k = 0; k < kSnapshots; ++k) sink += table->snapshot().version;
            double per = since(t) / kSnapshots;
            fmt::print("snapshot of {} pieces: {:.1f} ns (checksum {})\n", table->pieceCount(),
                       per * 1e9, sink % 7);
        }
    }
    const double inserts = since(start);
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
    std::string log = corpus("log-4g.log");
    std::string doc = corpus("log-1g.log");
    bool runWc = true;
    bool onlyIndex = false, onlyTable = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--log" && i + 1 < argc)
            log = argv[++i];
        else if (a == "--doc" && i + 1 < argc)
            doc = argv[++i];
        else if (a == "--skip-wc")
            runWc = false;
        else if (a == "--index-only")
            onlyIndex = true;
        else if (a == "--table-only")
            onlyTable = true;
    }
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setMainLoop(std::make_shared<platform::ManualMainLoop>(clock));
    // The application starts its thread pool at launch; start it here too so
    // that round 1 does not time thread creation.
    platform::globalQueue();
    if (!onlyTable) benchIndex(log, runWc);
    if (!onlyIndex) benchSnapshots(doc);
    return 0;
}
