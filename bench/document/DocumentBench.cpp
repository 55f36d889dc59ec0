// Timed measurements of the document on the corpus:
//   document_bench [--big FILE] [--doc FILE]
// Defaults: $TAVRIN_CORPUS_DIR (or /work/corpus)/log-4g.log and log-1g.log.
// 1. Open of the big file to a readable first screen: the document built and
//    the first line-index step done on the calling thread (five runs).
// 2. 10,000 single-byte typed edits at random places of the 1 GiB document,
//    each through the edit entry with undo recorded: mean, median, p99, max.
// 3. One many-site edit touching 100,000 lines: time, undo weight, and the
//    time of its undo.
// Run with the page cache warm; the figures are noisy on a shared machine.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"

#include "BenchSupport.h"

using namespace tavrin;
using namespace tavrin::document;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::corpus;
using bench::procStatus;
using bench::since;

namespace {

std::shared_ptr<TavrinDocument> open(const std::string& path) {
    auto made = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
    if (!made) {
        fmt::print(stderr, "{}\n", made.error().description());
        std::exit(1);
    }
    return *made;
}

void warm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

void buildFully(TavrinDocument& doc, platform::ManualMainLoop& loop) {
    bool done = false;
    std::optional<std::string> failure;
    doc.indexUpkeep().startBuild([&](const storage::LineIndexSnapshot& s) {
        done = done || s.isComplete;
        if (s.buildFailure) failure = s.buildFailure;
    });
    if (!loop.runUntil([&] { return done || failure; }, 600) || failure) {
        fmt::print(stderr, "index build did not finish: {}\n", failure.value_or("timed out"));
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string big = corpus("log-4g.log");
    std::string doc1g = corpus("log-1g.log");
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--big") big = argv[i + 1];
        if (flag == "--doc") doc1g = argv[i + 1];
        if (flag == "--only") only = argv[i + 1];  // open, typing or bulk
    }
    // Keep scratch files and journals out of the user's folders.
    const fs::path home =
        fs::temp_directory_path() / ("tavrin-document-bench-" + platform::uuidString());
    fs::create_directories(home);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    fs::create_directories(home / "run");

    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    auto loop = std::make_shared<platform::ManualMainLoop>(clock);
    platform::setMainLoop(loop);

    // 1. Open to the first screen.
    if (only.empty() || only == "open") {
        warm(big);
        std::vector<double> opens;
        for (int run = 0; run < 5; ++run) {
            auto t = Clock::now();
            auto doc = open(big);
            int64_t firstLines = 0;
            doc->indexUpkeep().startBuild();  // first step runs here
            firstLines = doc->snapshot().lines().lineCount();
            opens.push_back(since(t) * 1000);
            fmt::print("open {} ({} bytes): {:.1f} ms, {} lines after the first step, tier {}\n",
                       fs::path(big).filename().string(), doc->length(), opens.back(), firstLines,
                       doc->makeDiagnostics().indexTierName);
            doc->tearDown();
            doc.reset();
            loop->runPending();
        }
        std::sort(opens.begin(), opens.end());
        fmt::print("open to first screen: median {:.1f} ms, best {:.1f} ms (target < 50 ms)\n\n",
                   opens[2], opens[0]);
    }

    // 2. Typing at random places.
    warm(doc1g);
    std::shared_ptr<TavrinDocument> doc;
    if (only.empty() || only == "typing") {
        doc = open(doc1g);
        auto t = Clock::now();
        buildFully(*doc, *loop);
        fmt::print("1 GiB document indexed in {:.2f} s ({} lines)\n", since(t),
                   doc->snapshot().lines().lineCount());
        std::mt19937_64 random(42);
        const uint64_t length = doc->length();
        std::vector<double> latencies;
        latencies.reserve(10'000);
        for (int i = 0; i < 10'000; ++i) {
            const uint64_t at = random() % (length + static_cast<uint64_t>(i));
            auto start = Clock::now();
            doc->applyEdit({at, at}, "x", {at, at});
            latencies.push_back(since(start) * 1e6);
            if (i % 64 == 0) loop->runPending();
        }
        loop->runPending();
        double sum = 0;
        for (double v : latencies) sum += v;
        auto sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        fmt::print(
            "10,000 typed bytes: mean {:.1f} us, median {:.1f} us, p99 {:.1f} us, max {:.1f} us "
            "(target p99 < 1000 us)\n",
            sum / static_cast<double>(sorted.size()), sorted[sorted.size() / 2],
            sorted[sorted.size() * 99 / 100], sorted.back());
        fmt::print("undo entries {}, undo weight {} bytes\n\n",
                   doc->history().store().undoStack.size(), doc->history().store().memoryWeight);
        doc->tearDown();
        doc.reset();
        loop->runPending();
    }

    // 3. One many-site edit over 100,000 lines.
    if (only.empty() || only == "bulk") {
        doc = open(doc1g);
        buildFully(*doc, *loop);
        auto snapshot = doc->snapshot().lines();
        std::vector<storage::PieceTable::BulkEditSite> sites;
        sites.reserve(100'000);
        for (int64_t line = 0; line < 100'000; ++line) {
            const uint64_t at = *snapshot.lineStart(line * 10);
            sites.push_back({{at, at + 1}, {'\t', '#'}});
        }
        const std::string rssBefore = procStatus("VmRSS");
        auto t = Clock::now();
        auto outcome = doc->applyLineEdits(sites, "Comment", {0, 0});
        const double editSeconds = since(t);
        loop->runPending();
        fmt::print(
            "many-site edit, {} sites: {:.1f} ms, undo weight {} bytes ({:.1f} MB), {} -> {}\n",
            outcome.sitesApplied, editSeconds * 1000, doc->history().store().memoryWeight,
            static_cast<double>(doc->history().store().memoryWeight) / 1e6, rssBefore,
            procStatus("VmRSS"));
        t = Clock::now();
        doc->history().undoBatch();
        fmt::print("its undo (bulk pass): {:.1f} ms\n", since(t) * 1000);
        doc->tearDown();
        doc.reset();
        loop->runPending();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
