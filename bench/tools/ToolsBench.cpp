// Benchmarks of the pickers' engines:
//   BM_FuzzyRank        scores 100,000 menu-path-like candidates against a query
//                       and keeps the 50 best (one palette refilter of a large list)
//   BM_CompletionScan   word completion candidates around a caret: the 2 MiB window
//                       read from a piece-table snapshot and scanned once
//   BM_ClipboardRecord  one copy of a megabyte of log text (names in Greek and
//                       Cyrillic among it) recorded into a history holding 50
//                       others like it: the main thread's work of a copy
//
// The completion benchmark reads $TAVRIN_CORPUS_DIR/log-4g.log (or
// /work/corpus/log-4g.log) with the caret in the middle when the file exists,
// else a generated log of 8 MiB in a private temporary folder.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "storage/MMapWrapper.h"
#include "storage/PieceTable.h"
#include "tools/ClipboardHistory.h"
#include "tools/FuzzyScore.h"
#include "tools/WordCompletion.h"

using namespace tavrin;

namespace {

std::vector<std::string> makeCandidates(size_t count) {
    static const char* menus[] = {"File", "Edit", "View", "Text", "CSV", "Window", "Help"};
    static const char* words[] = {"Open",   "Save",  "Close",   "Find",   "Replace", "Sort",
                                  "Filter", "Lines", "Columns", "Format", "Select",  "Copy",
                                  "Toggle", "Fold",  "Wrap",    "Encode", "Decode",  "Trim",
                                  "Join",   "Split", "Recent"};
    std::mt19937 random(1);
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string s = menus[random() % 7];
        s += " \u25B8 ";
        s += words[random() % 21];
        s += " ";
        s += words[random() % 21];
        if (random() % 3 == 0) s += "\u2026";
        s += " " + std::to_string(i);
        out.push_back(std::move(s));
    }
    return out;
}

void BM_FuzzyRank(benchmark::State& state) {
    const auto candidates = makeCandidates(100'000);
    const tools::FuzzyQuery query("tfc");
    for (auto _ : state) {
        std::vector<std::pair<int64_t, size_t>> scored;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (auto score = query.score(candidates[i])) scored.emplace_back(*score, i);
        }
        const size_t keep = std::min<size_t>(50, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep),
                          scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(scored.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(candidates.size()));
}
BENCHMARK(BM_FuzzyRank)->Unit(benchmark::kMillisecond);

struct CompletionDocument {
    std::unique_ptr<storage::PieceTable> table;
    uint64_t caret = 0;
    std::string source;

    CompletionDocument() {
        std::string path = bench::corpus("log-4g.log");
        if (!std::ifstream(path)) {
            static std::string folder =
                (std::filesystem::temp_directory_path() / "tools-bench-XXXXXX").string();
            if (::mkdtemp(folder.data()) == nullptr) return;
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            });
            path = folder + "/completion.log";
            std::ofstream out(path, std::ios::binary);
            std::mt19937 random(2);
            static const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
            static const char* words[] = {"connection", "connect",  "request", "response",
                                          "retrying",   "refused",  "timeout", "handler",
                                          "session",    "completed"};
            size_t written = 0;
            while (written < (8u << 20)) {
                std::string line = "2024-05-01T10:00:00.000Z " + std::string(levels[random() % 4]) +
                                   " [worker-" + std::to_string(random() % 16) + "] ";
                for (int w = 0; w < 8; ++w) line += std::string(words[random() % 10]) + " ";
                line += "id=" + std::to_string(random()) + "\n";
                out << line;
                written += line.size();
            }
        }
        source = path;
        auto mapped = storage::MMapWrapper::open(path);
        if (!mapped) return;
        table = std::make_unique<storage::PieceTable>(
            std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt),
            std::make_shared<storage::AppendBuffer>());
        caret = table->totalLength() / 2;
    }
};

void BM_CompletionScan(benchmark::State& state) {
    static CompletionDocument document;
    if (!document.table) {
        state.SkipWithError("cannot open the document");
        return;
    }
    size_t found = 0;
    for (auto _ : state) {
        // A snapshot per request, as the popup takes one.
        auto words =
            tools::WordCompletion::candidates("re", document.caret, document.table->snapshot());
        found = words.size();
        benchmark::DoNotOptimize(words.data());
    }
    state.SetBytesProcessed(state.iterations() * 2 *
                            static_cast<int64_t>(tools::WordCompletion::kWindowRadius));
    state.SetLabel(document.source + ", " + std::to_string(found) + " words");
}
BENCHMARK(BM_CompletionScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

void BM_ClipboardRecord(benchmark::State& state) {
    // Each copy differs from the others in one ASCII byte (the first of a
    // line), so every text stays valid UTF-8.
    std::string base;
    std::vector<size_t> lineStarts;
    for (int i = 0; base.size() < 1'000'000; ++i) {
        lineStarts.push_back(base.size());
        base +=
            "2026-01-01T00:00:" + std::to_string(i % 60) + "Z INFO [worker-3] user login user=u" +
            std::to_string(i) +
            " name=\"\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2 \u0418\u0432\u0430\u043d\"\n";
    }
    tools::ClipboardHistory history;
    for (size_t i = 0; i < 50; ++i) {
        std::string text = base;
        text[lineStarts[i]] = 'Z';
        history.record(text, "app.log");
    }
    std::string copy = base;
    size_t n = 0;
    for (auto _ : state) {
        copy[lineStarts[100 + n % 1000]] = static_cast<char>('a' + n % 26);
        ++n;
        history.record(copy, "app.log");
    }
}
BENCHMARK(BM_ClipboardRecord)->Unit(benchmark::kMillisecond);
