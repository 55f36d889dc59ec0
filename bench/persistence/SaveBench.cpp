// Times the two save strategies on large files.
//
//   tavrin-save-bench inplace <source> <work-copy> [saves]
//     Copies <source> to <work-copy>, then saves one changed byte in place
//     `saves` times (default 20), each time at a new offset; also on a 1 MiB
//     file beside it, to show the cost does not follow the file's size.
//   tavrin-save-bench rewrite <source> <work-copy> [rounds]
//     Copies <source>, makes five edits and saves by atomic rewrite (the
//     unchanged stretch before the first insertion copied by the kernel,
//     the shifted ones read and written), then the same with kernel copies
//     refused (every byte written by the save), then `cp` of the same
//     file plus `sync` of the new file and its folder (what the save makes
//     durable; a bare `sync` would wait for every process's dirty data);
//     `rounds` times (default 5), medians at the end.
//
// The work copies are removed at the end. Times are wall-clock on a shared
// machine: compare figures from one run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "persistence/AtomicRewrite.h"
#include "persistence/DurableFile.h"
#include "persistence/InPlacePatch.h"
#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

#include "BenchSupport.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

struct Loaded {
    std::shared_ptr<storage::MMapWrapper> mmap;
    std::shared_ptr<storage::OriginalBuffer> buffer;
    std::shared_ptr<storage::PieceTable> table;
    explicit Loaded(const fs::path& path)
        : mmap(storage::MMapWrapper::open(path).value()),
          buffer(std::make_shared<storage::OriginalBuffer>(mmap, std::nullopt)),
          table(std::make_shared<storage::PieceTable>(buffer,
                                                      std::make_shared<storage::AppendBuffer>())) {}
};

// Saves one changed byte at each of `saves` offsets; returns the median
// milliseconds per save.
double inPlaceSaves(const fs::path& path, int saves) {
    Loaded file(path);
    persistence::InPlacePatch::State state;
    persistence::ExternalChangeBaseline baseline{file.mmap->inode, file.mmap->mtime.tv_sec,
                                                 file.mmap->mtime.tv_nsec};
    const uint64_t length = file.mmap->length;
    std::vector<double> times;
    for (int i = 0; i < saves; ++i) {
        uint64_t at = (length / static_cast<uint64_t>(saves + 1)) * static_cast<uint64_t>(i + 1);
        uint8_t old = file.mmap->byte(at).value_or(0);
        storage::UndoEntry entry;
        entry.docOffsetAtEdit = at;
        entry.originalBytes = {old};
        entry.insertedBytes = {static_cast<uint8_t>(old == '#' ? '%' : '#')};
        std::vector<const storage::UndoEntry*> leaves{&entry};
        persistence::InPlacePatch::Request request{
            path, persistence::InPlacePatch::patchEdits(leaves), 0, baseline};
        auto start = std::chrono::steady_clock::now();
        auto patched = persistence::InPlacePatch::patch(request, state);
        times.push_back(seconds(start));
        if (!patched) {
            std::fprintf(stderr, "in-place save refused: %s\n",
                         patched.error().description().c_str());
            std::exit(1);
        }
        baseline = persistence::ExternalChangeBaseline::of(*state.identityAfterWrite);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2] * 1000.0;
}

int inplace(const fs::path& source, const fs::path& copy, int saves) {
    auto start = std::chrono::steady_clock::now();
    // Flushed first, so that the saves' syncs time the saves, not the copy.
    if (run("cp --reflink=auto '" + source.string() + "' '" + copy.string() + "' && sync") != 0)
        return 1;
    std::printf("copy of %s: %.1f s\n", source.c_str(), seconds(start));
    fs::path small = copy.string() + ".1m";
    if (run("head -c 1048576 '" + source.string() + "' > '" + small.string() + "' && sync") != 0)
        return 1;
    double big = inPlaceSaves(copy, saves);
    double little = inPlaceSaves(small, saves);
    std::printf(
        "in-place save of one changed byte, median: %.2f ms in a %.2f GiB file, %.2f ms in a 1 MiB "
        "file (%d saves each)\n",
        big, static_cast<double>(fs::file_size(copy)) / (1 << 30), little, saves);
    fs::remove(copy);
    fs::remove(small);
    return 0;
}

// One atomic rewrite of `copy` (fresh from `source`, flushed) with five
// inserted lines; returns its seconds. With `refuseCopies` the kernel copy is
// refused through the fault hooks, so the save writes every byte itself.
double timedRewrite(const fs::path& source, const fs::path& copy, bool refuseCopies) {
    if (run("cp --reflink=never '" + source.string() + "' '" + copy.string() + "' && sync") != 0)
        std::exit(1);
    Loaded file(copy);
    const uint64_t length = file.mmap->length;
    for (int i = 1; i <= 5; ++i)
        file.table->insert("edited line\n", length / 6 * static_cast<uint64_t>(i));
    persistence::AtomicRewrite::Request request;
    request.target = copy;
    request.snapshot = file.table->snapshot();
    request.checkAgainst = persistence::ExternalChangeBaseline{
        file.mmap->inode, file.mmap->mtime.tv_sec, file.mmap->mtime.tv_nsec};
    if (refuseCopies)
        persistence::setDurableHooks({.beforeCopy = [](int, int, size_t) { return EOPNOTSUPP; }});
    auto start = std::chrono::steady_clock::now();
    auto result = persistence::AtomicRewrite::rewrite(request);
    const double elapsed = seconds(start);
    persistence::clearDurableHooks();
    if (!result) {
        std::fprintf(stderr, "rewrite failed: %s\n", result.error().description().c_str());
        std::exit(1);
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string list(const std::vector<double>& values) {
    std::string text;
    for (double v : values) text += (text.empty() ? "" : " ") + std::to_string(v).substr(0, 5);
    return text;
}

// Rounds of: the rewrite through the kernel copy, the rewrite writing every
// byte (copies refused), and `cp` of the same file plus `sync` of the copy
// and its folder, one after the other so that all three meet the same
// machine.
int rewrite(const fs::path& source, const fs::path& copy, int rounds) {
    const fs::path other = copy.string() + ".cp";
    std::vector<double> copied, written, cp;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first, so that neither always meets the
        // file system right after the previous round's deletions.
        if (round % 2 == 0) {
            copied.push_back(timedRewrite(source, copy, false));
            written.push_back(timedRewrite(source, copy, true));
        } else {
            written.push_back(timedRewrite(source, copy, true));
            copied.push_back(timedRewrite(source, copy, false));
        }
        // The same preparation as before a rewrite, so that cp meets the same
        // page cache (the source and a fresh copy of it) as the saves do.
        if (run("cp --reflink=never '" + source.string() + "' '" + copy.string() + "' && sync") !=
            0)
            return 1;
        auto start = std::chrono::steady_clock::now();
        if (run("cp --reflink=never '" + copy.string() + "' '" + other.string() + "' && sync '" +
                other.string() + "' '" + fs::absolute(other).parent_path().string() + "'") != 0)
            return 1;
        cp.push_back(seconds(start));
        fs::remove(other);
        std::printf(
            "round %d: rewrite %.2f s, rewrite writing every byte %.2f s, cp + sync of the copy "
            "%.2f s\n",
            round + 1, copied.back(), written.back(), cp.back());
    }
    const double mb = static_cast<double>(fs::file_size(copy)) / 1e6;
    const double a = median(copied), b = median(written), c = median(cp);
    std::printf(
        "atomic rewrite of %.0f MB with 5 edits, median of %d: %.2f s (%.0f MB/s) [%s]; "
        "writing every byte %.2f s (%.0f MB/s) [%s]; cp + sync of the copy %.2f s (%.0f MB/s) "
        "[%s]; rewrite vs cp + sync: %.2fx\n",
        mb, rounds, a, mb / a, list(copied).c_str(), b, mb / b, list(written).c_str(), c, mb / c,
        list(cp).c_str(), c / a);
    fs::remove(copy);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s inplace|rewrite <source> <work-copy> [saves|rounds]\n",
                     argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "inplace") return inplace(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 20);
    if (mode == "rewrite") return rewrite(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
