// Times the record scanner on one thread over the first bytes of a file held
// in memory: csv-scan-kernel FILE [MEGABYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "csv/ByteSource.h"
#include "csv/CSVRecordIndex.h"

using namespace tavrin::csv;

// Returns 2 for a missing argument and 1 when the file can't be opened, so a script can tell the
// two apart.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: csv-scan-kernel FILE [MEGABYTES]\n");
        return 2;
    }
    auto source = FileByteSource::open(argv[1]);
    if (!source) return 1;
    // The count is in units of 1024 * 1024 bytes. atoll makes the whole expression long long, so
    // 4096 gives 4294967296 without wrapping.
    const int64_t bytes = (argc > 2 ? std::atoll(argv[2]) : 512) * 1024 * 1024;
    auto data = source->bytes(0, bytes);
    for (int round = 0; round < 3; ++round) {
        // State, batch and recordStart are new in each round, so all three rounds scan the same
        // bytes from offset 0.
        CSVRecordScanState st(',', kLF);
        CSVRecordIndex::Batch batch;
        // Room for one row per 64 bytes, set aside before the clock starts, keeps vector growth
        // out of the time unless rows are shorter.
        batch.rowStarts.reserve(data.size() / 64);
        batch.fieldCounts.reserve(data.size() / 64);
        int64_t recordStart = 0;
        const auto t = std::chrono::steady_clock::now();
        scanRecords(data.data(), data.size(), 0, st, recordStart, batch);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        std::printf("%zu records, %.3f s, %.2f GB/s\n", batch.rowStarts.size(), s,
                    static_cast<double>(data.size()) / s / 1e9);
    }
}
