// Snapshot and read costs of the piece table on a small temporary file edited
// into many pieces, and of line-index snapshots while typing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "storage/InMemoryLineIndex.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/PieceTable.h"

namespace {

using namespace tavrin::storage;
namespace fs = std::filesystem;

// A table over a file of `fileBytes`, with `inserts` single-byte inserts at
// random places (each adds up to two pieces).
std::unique_ptr<PieceTable> makeTable(size_t fileBytes, size_t inserts) {
    static int counter = 0;
    fs::path path = fs::temp_directory_path() / ("tavrin-micro-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(counter++));
    {
        std::ofstream out(path, std::ios::binary);
        std::string line = "2026-01-01T00:00:00.000Z INFO [main] request done status=200\n";
        for (size_t written = 0; written < fileBytes; written += line.size()) out << line;
    }
    auto mapped = MMapWrapper::open(path);
    fs::remove(path);  // the mapping keeps the bytes
    if (!mapped) std::abort();
    auto table = std::make_unique<PieceTable>(
        std::make_shared<OriginalBuffer>(*mapped, std::nullopt), std::make_shared<AppendBuffer>());
    std::mt19937_64 random(42);
    for (size_t i = 0; i < inserts; ++i) table->insert("x", random() % (table->totalLength() + 1));
    return table;
}

void BM_SnapshotOfManyPieces(benchmark::State& state) {
    auto table = makeTable(8 << 20, static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(table->snapshot());
    state.counters["pieces"] = static_cast<double>(table->pieceCount());
}
BENCHMARK(BM_SnapshotOfManyPieces)->Arg(0)->Arg(50'000);

void BM_Read1MiBThroughSnapshot(benchmark::State& state) {
    auto table = makeTable(64 << 20, static_cast<size_t>(state.range(0)));
    auto snapshot = table->snapshot();
    std::vector<uint8_t> buffer(1 << 20);
    std::mt19937_64 random(7);
    for (auto _ : state) {
        uint64_t start = random() % (snapshot.totalLength - buffer.size());
        benchmark::DoNotOptimize(snapshot.copyBytes({start, start + buffer.size()}, buffer.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_Read1MiBThroughSnapshot)->Arg(0)->Arg(100'000);

void BM_SingleByteInsert(benchmark::State& state) {
    auto table = makeTable(64 << 20, 0);
    std::mt19937_64 random(3);
    for (auto _ : state) table->insert("y", random() % (table->totalLength() + 1));
    state.counters["pieces"] = static_cast<double>(table->pieceCount());
}
BENCHMARK(BM_SingleByteInsert);

}  // namespace

BENCHMARK_MAIN();

// A typed key as the editor sees it: one shift recorded in a complete index
// of two million lines, then the snapshots a repaint takes (each with a line
// lookup). Keys go round `range(0)` lines; pending deltas are folded after
// 999 keys, as the document folds them at the latest.
void BM_TypedKeyThenSnapshots(benchmark::State& state) {
    auto table = std::shared_ptr<PieceTable>(makeTable(4096, 0));
    const uint64_t total = table->totalLength();
    auto index = InMemoryLineIndex::makeWithStorage(table, std::make_shared<InMemoryLineOffsets>(),
                                                    "1 (in-memory)", total, total, true);
    constexpr int64_t kLines = 2'000'000;
    constexpr uint64_t kLineBytes = 80;
    std::vector<uint64_t> starts;
    for (int64_t i = 1; i <= kLines; ++i)
        starts.push_back(total + static_cast<uint64_t>(i) * kLineBytes);
    index->applyDirect({0, total, 0, kLines, static_cast<int64_t>(kLines * kLineBytes), starts});
    const auto lines = static_cast<int64_t>(state.range(0));
    std::mt19937_64 random(5);
    int64_t keys = 0;
    for (auto _ : state) {
        const int64_t line = 1000 + (keys % lines) * 997;
        const uint64_t at = total + static_cast<uint64_t>(line) * kLineBytes + 10;
        index->record({line, at, 0, 0, 1, {}});
        for (int s = 0; s < 8; ++s) {
            auto snapshot = index->snapshot();
            benchmark::DoNotOptimize(snapshot.line(total + random() % (kLines * kLineBytes)));
        }
        if (++keys % 999 == 0) index->foldPendingDeltas();
    }
}
BENCHMARK(BM_TypedKeyThenSnapshots)->Arg(1)->Arg(50);
